// C library calls that POSIX has and the Windows C runtime names differently or lacks: the
// library uses the POSIX names everywhere.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#if defined(_WIN32)
static inline time_t timegm(struct tm* tm) { return _mkgmtime(tm); }
static inline struct tm* gmtime_r(const time_t* t, struct tm* out) { return gmtime_s(out, t) == 0 ? out : nullptr; }
#endif

// The wall clock in whole seconds, read as cheaply as the system allows: a caller asks on every
// response.  Linux has a coarse clock that skips the precise time source; Windows' time() already
// reads the system's tick-granular time.
static inline int64_t platform_wall_seconds() {
#if defined(CLOCK_REALTIME_COARSE) && !defined(_WIN32)
  struct timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec);
#else
  return static_cast<int64_t>(time(nullptr));
#endif
}

// The wall clock in nanoseconds, for comparing with a file's times.  Where only seconds are at
// hand (Windows) the value is rounded down: a time that reads early only makes a caller wait
// longer before it trusts that a file has settled.
static inline int64_t platform_wall_nsec() {
#if defined(CLOCK_REALTIME) && !defined(_WIN32)
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
#else
  return static_cast<int64_t>(time(nullptr)) * 1000000000;
#endif
}

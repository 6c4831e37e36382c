// C library calls that POSIX has and the Windows C runtime names differently or lacks: the
// library uses the POSIX names everywhere.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <time.h>

#if defined(_WIN32)
static inline char* strndup(const char* s, size_t n) {
  size_t len = strnlen(s, n);
  char* copy = static_cast<char*>(malloc(len + 1));
  if (!copy) return nullptr;
  memcpy(copy, s, len);
  copy[len] = '\0';
  return copy;
}
static inline time_t timegm(struct tm* tm) { return _mkgmtime(tm); }
static inline struct tm* gmtime_r(const time_t* t, struct tm* out) { return gmtime_s(out, t) == 0 ? out : nullptr; }
#endif

// The system interfaces of the file sender's loop-thread fast path: on Linux, openat2 with
// RESOLVE_CACHED and preadv2 with RWF_NOWAIT.  Where they do not exist (Windows) the feature
// macros the sender tests stay undefined and every file read goes through the thread pool.
#pragma once

#include <sys/stat.h>

#include "transport/platform_libc.h"

#if defined(__linux__)
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

// The nanoseconds of a status's modification time (0 where the system keeps whole seconds).
#if defined(_WIN32)
inline int64_t platform_mtime_nsec(const struct stat&) { return 0; }
#else
inline int64_t platform_mtime_nsec(const struct stat& st) { return st.st_mtim.tv_nsec; }
#endif

// The system interfaces of the file reader's loop-thread fast path: on Linux, openat2 with
// RESOLVE_CACHED and preadv2 with RWF_NOWAIT.  Where they do not exist (Windows) these calls
// decline and every file open and read goes through the thread pool.
#pragma once

#include <sys/stat.h>

#include "platform/platform_libc.h"

#if defined(__linux__)
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

// The nanoseconds of a status's modification and change times (0 where the system keeps whole
// seconds).
#if defined(_WIN32)
inline int64_t platform_mtime_nsec(const struct stat&) { return 0; }
inline int64_t platform_ctime_nsec(const struct stat&) { return 0; }
#else
inline int64_t platform_mtime_nsec(const struct stat& st) { return st.st_mtim.tv_nsec; }
inline int64_t platform_ctime_nsec(const struct stat& st) { return st.st_ctim.tv_nsec; }
#endif

#if defined(SYS_openat2) && defined(RESOLVE_CACHED) && defined(RWF_NOWAIT) && !defined(__SANITIZE_THREAD__)
#define PLATFORM_OPEN_CACHED 1
#endif

// Opens the regular file `path` for reading and fills *st, without waiting for a disk: the path,
// its inode and the status must all be in the kernel's caches (openat2 with RESOLVE_CACHED fails
// with EAGAIN instead of waiting, and the size query of an open file does not wait either).  The
// descriptor, or -1 for any failure, anything not cached, anything but a regular file (opened
// without waiting for the writer of a FIFO or a device), or a system without the call.
//
// Not in a thread-sanitizer build: it tracks descriptors by number, learns of their creation and
// release through the C library only, and the event library closes sockets with the raw system
// call; a file opened on one loop thread then looks like a socket another loop thread had under
// that number.  (Opened on the pool, the pool's own locking orders both for it.)
inline int platform_open_cached(const char* path, struct stat* st) {
#if defined(PLATFORM_OPEN_CACHED)
  struct open_how how = {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_CACHED;
  int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
#else
  (void)path;
  (void)st;
  return -1;
#endif
}

// Whether platform_open_cached can open anything here.
inline bool platform_can_open_cached() {
#if defined(PLATFORM_OPEN_CACHED)
  return true;
#else
  return false;
#endif
}

// Closes a descriptor that platform_open_cached made.
inline void platform_close_file(int fd) {
#if defined(PLATFORM_OPEN_CACHED)
  close(fd);
#else
  (void)fd;
#endif
}

// Whether platform_read_nowait can read at all here.
inline bool platform_can_read_nowait() {
#if defined(RWF_NOWAIT)
  return true;
#else
  return false;
#endif
}

// Reads up to `len` bytes of `file` at `offset` only if they are in the page cache (preadv2 with
// RWF_NOWAIT): the bytes read, 0 at the end of the file, or -1 (not cached, an error, no such
// call here).
inline int64_t platform_read_nowait(int file, char* base, uint32_t len, int64_t offset) {
#if defined(RWF_NOWAIT)
  struct iovec iov = {base, len};
  return static_cast<int64_t>(preadv2(file, &iov, 1, offset, RWF_NOWAIT));
#else
  (void)file;
  (void)base;
  (void)len;
  (void)offset;
  return -1;
#endif
}

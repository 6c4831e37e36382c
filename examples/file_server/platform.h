/*
 * What portico-serve needs of the system beyond the C library: waiting for a stop (signals on
 * POSIX, the console control handler on Windows), the number of usable cores, and one folder
 * entry's status.  platform_posix.c and platform_win.c implement it; on Windows the few POSIX
 * calls the server uses by name are provided here too.
 */
#ifndef PORTICO_SERVE_PLATFORM_H
#define PORTICO_SERVE_PLATFORM_H

#include <dirent.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

/* Makes stop requests (Ctrl-C, SIGTERM...) wait for serve_wait_stop; call before any thread starts. */
void serve_stop_setup(void);
/* Waits for a stop request (returns 1) or a serve_wake_main from a server thread (returns 0). */
int serve_wait_stop(void);
/* Wakes serve_wait_stop from any thread. */
void serve_wake_main(void);
/* Cores this process may run on (at least 1). */
long serve_cpu_count(void);
/* The status of entry `name` of the open folder `dir` (path `dir_path`), following a link and
 * taking a dangling link as itself.  0 or -1. */
int serve_stat_entry(DIR* dir, const char* dir_path, const char* name, struct stat* st);
/* How many descriptors (sockets and open files) the process may hold at once; 0 when unbounded
 * or unknown. */
uint64_t serve_descriptor_limit(void);

#if !defined(_WIN32)
#define SERVE_PRINTF printf
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
/* An absolute path with "/" separators of an existing file; null with errno set otherwise.
 * `out` has room for 4096 bytes.  (Windows has no links for it to resolve.) */
char* serve_realpath(const char* path, char* out);
#define realpath serve_realpath
static inline struct tm* gmtime_r(const time_t* t, struct tm* out) { return gmtime_s(out, t) == 0 ? out : NULL; }
static inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != NULL) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}
static inline void* memmem(const void* hay, size_t hay_len, const void* needle, size_t needle_len) {
  const char* h = (const char*)hay;
  if (needle_len == 0) return (void*)h;
  for (size_t i = 0; i + needle_len <= hay_len; i++)
    if (memcmp(h + i, needle, needle_len) == 0) return (void*)(h + i);
  return NULL;
}
static inline char* strndup(const char* s, size_t n) {
  size_t len = strnlen(s, n);
  char* copy = (char*)malloc(len + 1);
  if (copy == NULL) return NULL;
  memcpy(copy, s, len);
  copy[len] = '\0';
  return copy;
}
/* The C99 printf of mingw's stdio (__USE_MINGW_ANSI_STDIO), which knows %zu. */
#define SERVE_PRINTF gnu_printf
#define flockfile _lock_file
#define funlockfile _unlock_file
#endif

#endif /* PORTICO_SERVE_PLATFORM_H */

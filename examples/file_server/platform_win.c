/* portico-serve's Windows side: Ctrl-C, Ctrl-Break and the console's close through the console
 * control handler, cores from the process's affinity mask, paths with "/" separators. */
#include "platform.h"


#include <windows.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

static HANDLE wake_event;
static volatile LONG stop_asked;

static BOOL WINAPI on_console_event(DWORD type) {
  (void)type;
  InterlockedExchange(&stop_asked, 1);
  SetEvent(wake_event);
  return TRUE; /* handled: main stops the servers and returns */
}

void serve_stop_setup(void) {
  wake_event = CreateEventW(NULL, FALSE, FALSE, NULL);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

int serve_wait_stop(void) {
  WaitForSingleObject(wake_event, INFINITE);
  return InterlockedCompareExchange(&stop_asked, 0, 0) != 0;
}

void serve_wake_main(void) { SetEvent(wake_event); }

long serve_cpu_count(void) {
  DWORD_PTR process_mask = 0, system_mask = 0;
  long n = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
    for (; process_mask; process_mask &= process_mask - 1) n++;
  }
  return n > 0 ? n : 1;
}

int serve_stat_entry(DIR* dir, const char* dir_path, const char* name, struct stat* st) {
  (void)dir;
  char path[4096];
  if (snprintf(path, sizeof(path), "%s/%s", dir_path, name) >= (int)sizeof(path)) return -1;
  return stat(path, st);
}

char* serve_realpath(const char* path, char* out) {
  char full[4096];
  if (_fullpath(full, path, sizeof(full)) == NULL) {
    errno = ENAMETOOLONG;
    return NULL;
  }
  for (char* c = full; *c; c++)
    if (*c == '\\') *c = '/';
  /* _fullpath keeps a trailing separator of a folder; a real path has none (but "Z:/"). */
  size_t len = strlen(full);
  while (len > 3 && full[len - 1] == '/') full[--len] = '\0';
  struct stat st;
  if (stat(full, &st) != 0) return NULL; /* errno from stat */
  memcpy(out, full, len + 1);
  return out;
}

/* Sockets have no per-process table here, but every file the library opens becomes a C runtime
 * descriptor (the event library hands its handles to _open_osfhandle), and msvcrt's table holds
 * 2048 of them. */
uint64_t serve_descriptor_limit(void) { return 2048; }

/*
 * The parts every benchmark host shares whatever server library it drives: the command line,
 * reading a PEM file, the rule for file names under /file/, blocking and naming the stop
 * signals, and reading the raw Connection header.  Header-only (static inline) so that each host
 * stays one C file.
 *
 * Include after the feature-test macro (_POSIX_C_SOURCE 200809L) the hosts define.
 */
#ifndef PORTICO_BENCH_HOST_COMMON_H
#define PORTICO_BENCH_HOST_COMMON_H

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* The command line every server host takes, PORT ROOT [CERT KEY]; prints the usage when it is not. */
static inline int host_args_ok(int argc, char** argv) {
  if (argc == 3 || argc == 5) return 1;
  fprintf(stderr, "usage: %s PORT ROOT [CERT KEY]\n", argv[0]);
  return 0;
}

/* Certificates and keys are small: one MiB is plenty, and the text stays NUL-terminated for the
 * libraries that want a string.  len may be NULL.  The caller frees the result. */
static inline char* host_read_file(const char* path, int32_t* len) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  char* buf = malloc(1 << 20);
  size_t n = buf ? fread(buf, 1, (1 << 20) - 1, f) : 0;
  fclose(f);
  if (buf) buf[n] = 0;
  if (len) *len = (int32_t)n;
  return buf;
}

/* A file name is one path component: no traversal out of the root.  Longer names than a
 * directory entry can hold would fail to open anyway. */
static inline int host_valid_name(const char* name) {
  return name[0] && name[0] != '.' && !strchr(name, '/') && strlen(name) < 256;
}

/* ROOT/name into path when the name is acceptable and the whole path fits; 0 otherwise, which the
 * hosts answer with 404 (a cut path could name some other file). */
static inline int host_file_path(char* path, size_t size, const char* root, const char* name) {
  if (!host_valid_name(name)) return 0;
  int n = snprintf(path, size, "%s/%s", root, name);
  return n > 0 && (size_t)n < size;
}

/* SIGINT and SIGTERM, blocked in the calling thread (and so in every thread it starts later) so
 * that only the host's sigwaitinfo takes them. */
static inline void host_block_stop_signals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, set, NULL);
}

/* Names who sent a stop signal: a benchmark wants to know when something else stopped its server. */
static inline void host_report_signal(const char* who, const siginfo_t* info) {
  char path[64], cmd[256] = "";
  snprintf(path, sizeof path, "/proc/%d/cmdline", (int)info->si_pid);
  FILE* f = fopen(path, "rb");
  if (f) {
    size_t n = fread(cmd, 1, sizeof cmd - 1, f);
    fclose(f);
    for (size_t i = 0; i < n; i++)
      if (cmd[i] == 0) cmd[i] = ' ';
    cmd[n] = 0;
  }
  fprintf(stderr, "%s: signal %d from pid %d (%s), stopping\n", who, info->si_signo, (int)info->si_pid, cmd);
}

/* The first Connection header of a "Name:value\r\n" block: 1 when it starts with "close" (in any
 * case), 0 when it says something else, -1 when there is none. */
static inline int host_connection_header_close(const char* raw_headers) {
  const char* line = raw_headers;
  while (line && *line) {
    if (strncasecmp(line, "connection:", 11) == 0) return strncasecmp(line + 11, "close", 5) == 0;
    line = strchr(line, '\n');
    if (line) line++;
  }
  return -1;
}

#endif

/* portico-serve's POSIX side: stop signals taken with sigwait, cores from the affinity mask. */
#define _GNU_SOURCE
#include "platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

static sigset_t stop_signals;
static pthread_t main_thread;

/* Blocked before any thread exists, so every thread (the library's too) inherits the mask, no
 * handler ever runs and the library is only called from ordinary thread context. */
void serve_stop_setup(void) {
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  sigaddset(&stop_signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);
  main_thread = pthread_self();
}

int serve_wait_stop(void) {
  for (;;) {
    int sig = 0;
    if (sigwait(&stop_signals, &sig) != 0) continue;
    return sig != SIGUSR1;
  }
}

void serve_wake_main(void) { pthread_kill(main_thread, SIGUSR1); }

long serve_cpu_count(void) {
  cpu_set_t usable;
  if (sched_getaffinity(0, sizeof(usable), &usable) == 0) return CPU_COUNT(&usable);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

int serve_stat_entry(DIR* dir, const char* dir_path, const char* name, struct stat* st) {
  (void)dir_path;
  if (fstatat(dirfd(dir), name, st, 0) == 0) return 0;
  return fstatat(dirfd(dir), name, st, AT_SYMLINK_NOFOLLOW);
}

uint64_t serve_descriptor_limit(void) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return (uint64_t)limit.rlim_cur;
}

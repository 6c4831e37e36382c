// Process-wide logging: one threshold, one optional hook.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "portico.h"

namespace {
// Plain words set before servers exist; atomics only so that the sanitizers see the intent.
std::atomic<int32_t> log_level{3};
std::atomic<http_log_hook> log_hook{nullptr};

constexpr size_t kHookBuf = 1024;
constexpr size_t kStackLine = 2048;

// One write per line, so that lines of concurrent loops never interleave on standard output.
void write_stdout(const char* fmt, va_list ap) {
  char stack[kStackLine];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(stack, sizeof stack - 2, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  char* line = stack;
  if (static_cast<size_t>(n) + 3 > sizeof stack) {
    line = static_cast<char*>(malloc(static_cast<size_t>(n) + 3));
    if (!line) return;
    vsnprintf(line, static_cast<size_t>(n) + 1, fmt, ap);
  }
  line[n] = '\r';
  line[n + 1] = '\n';
  size_t len = static_cast<size_t>(n) + 2;
  // Whatever stdio buffered goes first, then the line in one system call.
  fflush(stdout);
  const char* p = line;
  while (len > 0) {
    ssize_t w = write(STDOUT_FILENO, p, len);
    if (w <= 0) break;
    p += w;
    len -= static_cast<size_t>(w);
  }
  if (line != stack) free(line);
}
}  // namespace

extern "C" PORTICO_API void http_log_internal(int32_t level, const char* fmt, ...) {
  // No format, no message: the C libraries differ on a null format, some crash.
  if (!fmt || level > log_level.load(std::memory_order_relaxed)) return;
  va_list ap;
  va_start(ap, fmt);
  http_log_hook hook = log_hook.load(std::memory_order_acquire);
  if (hook) {
    char buf[kHookBuf];
    memset(buf, 0, sizeof buf);
    vsnprintf(buf, sizeof buf, fmt, ap);
    hook(level, buf);
  } else {
    write_stdout(fmt, ap);
  }
  va_end(ap);
}

extern "C" PORTICO_API void http_log_level(int32_t level) { log_level.store(level, std::memory_order_relaxed); }

extern "C" PORTICO_API void http_hook_log(http_log_hook hook) { log_hook.store(hook, std::memory_order_release); }

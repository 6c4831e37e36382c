// Names the test files the Windows build leaves out, and why, before the suite runs.
#include <stdio.h>

namespace {
const char* const kSkipped[] = {
#include "skipped_tests.inc"
};

struct SkippedNotice {
  SkippedNotice() {
    for (const char* entry : kSkipped) printf("[ SKIPPED  ] on Windows, %s\n", entry);
    fflush(stdout);
  }
} notice;
}  // namespace

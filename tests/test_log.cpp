// Logging: threshold, hook, truncation for the hook, and whole lines on standard output.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/harness.h"

namespace {

// Fork copies the process, so the hook and threshold changes that body makes stay in the child and
// later tests don't see them.
std::string run_in_child_capturing_stdout(void (*body)()) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    // Must come before the closes: standard output becomes a second handle on the write end.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    body();
    // Leaves without exit handlers or a stdio flush, so the child neither runs the remaining tests
    // nor prints buffers copied from the parent.
    _exit(0);
  }
  // While the parent holds a write end, read never returns 0 and the loop below would hang.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting only after end of file matters: a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  return out;
}

TEST(Log, ThresholdDecidesWhatIsEmitted) {
  // A message passes when its level is at most the threshold: 3 passes at 3, 4 does not, and -1
  // passes even at -1.
  struct Case {
    int32_t threshold;
    int32_t level;
    bool emitted;
  } cases[] = {{3, 3, true}, {3, 4, false}, {3, 0, true}, {-1, 0, false}, {-1, -1, true}, {0, 1, false}};
  for (const Case& c : cases) {
    pt::log_capture_start();
    http_log_level(c.threshold);
    http_log_internal(c.level, "probe %d", 7);
    // The last case leaves 0, which would drop the level 2 and level 1 messages of later tests.
    http_log_level(3);
    EXPECT_EQ(pt::log_count("probe 7"), c.emitted ? 1 : 0) << "threshold " << c.threshold << " level " << c.level;
  }
}

TEST(Log, HookReceivesLevelAndFormattedText) {
  pt::log_capture_start();
  http_log_internal(2, "client count %d", 3);
  auto lines = pt::log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 2);
  EXPECT_EQ(lines[0].text, "client count 3");
}

TEST(Log, LongMessageIsCutToTheHookBuffer) {
  pt::log_capture_start();
  std::string longer(3000, 'x');
  http_log_internal(1, "%s", longer.c_str());
  auto lines = pt::log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, std::string(1023, 'x'));
}

// A null format logs nothing, through the hook or to standard output, at any level.
const char* volatile null_format = nullptr;

TEST(Log, NullFormatLogsNothing) {
  pt::log_capture_start();
  for (int32_t level : {-1, 0, 3, 9}) http_log_internal(level, null_format);
  EXPECT_TRUE(pt::log_lines().empty());
}

void null_format_to_stdout() {
  http_hook_log(nullptr);
  http_log_internal(0, null_format);
  // Shows that output works, so the missing null-format line is not just a silent log.
  http_log_internal(0, "after");
}

TEST(Log, NullFormatWritesNothingToStandardOutput) {
  EXPECT_EQ(run_in_child_capturing_stdout(null_format_to_stdout), "after\r\n");
}

void write_two_lines() {
  http_hook_log(nullptr);
  http_log_level(3);
  // Longer than the hook's 1023 characters and the reader's 4096-byte buffer, so a cut on this
  // path would show.
  std::string longer(5000, 'y');
  http_log_internal(0, "%s", longer.c_str());
  http_log_internal(3, "close client");
  http_log_internal(4, "not emitted");
}

TEST(Log, StandardOutputGetsWholeMessagesWithCrLf) {
  std::string out = run_in_child_capturing_stdout(write_two_lines);
  EXPECT_EQ(out, std::string(5000, 'y') + "\r\n" + "close client\r\n");
}

void hook_then_none() {
  pt::log_capture_start();
  // Goes to the hook, so it must be absent from the pipe.
  http_log_internal(1, "to the hook");
  http_hook_log(nullptr);
  http_log_internal(1, "to stdout");
}

TEST(Log, RemovingTheHookReturnsOutputToStandardOutput) {
  std::string out = run_in_child_capturing_stdout(hook_then_none);
  EXPECT_EQ(out, "to stdout\r\n");
}

}  // namespace

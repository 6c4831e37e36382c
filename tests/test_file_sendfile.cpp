// File bodies on plain TCP sent from the file by the kernel: exact bytes for whole files, ranges
// and chunk sizes, steps larger than the chunk size (up to 4 MiB), a peer that reads slower than the
// socket is written (the send waits for the socket and goes on), a peer that goes or a server
// that stops meanwhile, a file that shrinks, and the progress reports.
//
// The test executable interposes sendfile (forwarding to the system's) to see every piece the
// transport sends that way, and the page-cache query (through syscall) to make pages look cold.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "portico.h"
#include "support/harness.h"

namespace {

struct Send {
  size_t count;
  int64_t offset;
  ssize_t result;
};

std::mutex mu;
std::vector<Send> sends;
std::string truncate_path;
int64_t truncate_at = -1;           // the file shrinks to this size before the first send from there
bool truncate_when_waited = false;  // the file ends where a send that had to wait goes on
int64_t truncated_to = -1;
std::atomic<bool> cold{false};      // the page-cache query finds nothing cached
constexpr size_t kStep = 4u << 20;  // the largest step sent from the file with a smaller chunk size
constexpr long kCachestat = 451;

std::vector<Send> sends_copy() {
  std::lock_guard<std::mutex> lock(mu);
  return sends;
}

// A send from the file took less than it was offered: the socket was full and the piece waits.
bool a_send_waited() {
  for (const Send& s : sends_copy())
    if (s.result < 0 || static_cast<size_t>(s.result) < s.count) return true;
  return false;
}

ssize_t forward_sendfile(int out, int in, off_t* offset, size_t count) {
  using fn = ssize_t (*)(int, int, off_t*, size_t);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "sendfile"));
  int64_t at = offset ? *offset : -1;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (truncate_at >= 0 && at >= truncate_at) {
      EXPECT_EQ(truncate(truncate_path.c_str(), truncate_at), 0);
      truncated_to = truncate_at;
      truncate_at = -1;
    }
    if (truncate_when_waited && !sends.empty() &&
        (sends.back().result < 0 || static_cast<size_t>(sends.back().result) < sends.back().count)) {
      EXPECT_EQ(truncate(truncate_path.c_str(), at), 0);
      truncated_to = at;
      truncate_when_waited = false;
    }
  }
  ssize_t r = real(out, in, offset, count);
  int saved = errno;
  {
    std::lock_guard<std::mutex> lock(mu);
    sends.push_back(Send{count, at, r});
  }
  errno = saved;
  return r;
}

}  // namespace

extern "C" ssize_t sendfile(int out, int in, off_t* offset, size_t count) {
  return forward_sendfile(out, in, offset, count);
}

extern "C" ssize_t sendfile64(int out, int in, off_t* offset, size_t count) {
  return forward_sendfile(out, in, offset, count);
}

// Arguments are passed on as six words, as the system-call convention has them.
extern "C" long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& v : a) v = va_arg(ap, long);
  va_end(ap);
  if (number == kCachestat && cold) {
    memset(reinterpret_cast<void*>(a[2]), 0, 5 * sizeof(uint64_t));
    return 0;
  }
  using fn = long (*)(long, ...);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "syscall"));
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

namespace {

http_server* g_server = nullptr;
std::atomic<int32_t> last_id{0};
std::atomic<int32_t> keepalive_ms{0};
std::atomic<uint32_t> chunk_size{0};
std::atomic<bool> want_progress{false};
pt::Collected<std::pair<int32_t, int>> ends;
pt::Collected<std::pair<uint64_t, uint64_t>> progress;

int record_end(http_request* request, int result) {
  ends.add({request->id, result});
  return 0;
}

int record_progress(http_request*, uint64_t pos, uint64_t end, uint32_t) {
  progress.add({pos, end});
  return 0;
}

int take_request(http_request* request) {
  int32_t t = keepalive_ms;
  uint32_t chunk = chunk_size;
  http_set_opt(HTTP_OPT_LEVEL_CLIENT, request->client, HTTP_OPT_KEEPALIVE_MS, &t, 4);
  http_set_opt(HTTP_OPT_LEVEL_CLIENT, request->client, HTTP_OPT_FILE_CHUNK_SIZE, &chunk, 4);
  if (want_progress) {
    uint32_t interval = 1;
    http_set_opt(HTTP_OPT_LEVEL_CLIENT, request->client, HTTP_OPT_PROGRESS_INTERVAL_MS, &interval, 4);
    http_set_opt(HTTP_OPT_LEVEL_CLIENT, request->client, HTTP_OPT_PROGRESS_CB,
                 reinterpret_cast<void*>(&record_progress), sizeof(void*));
  }
  last_id = request->id;
  return 0;
}

std::string contents(size_t n) { return pt::pseudo_random_bytes(n, 777); }

std::string get(const std::string& extra = "") { return "GET /f HTTP/1.1\r\nHost: a\r\n" + extra + "\r\n"; }

class FileSendfile : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::log_capture_start();
    {
      std::lock_guard<std::mutex> lock(mu);
      sends.clear();
      truncate_at = -1;
      truncate_when_waited = false;
      truncated_to = -1;
    }
    ends.clear();
    progress.clear();
    last_id = 0;
    keepalive_ms = 0;
    chunk_size = 0;
    want_progress = false;
    cold = false;
    // The event library keeps a few descriptors for the process from its first loop on.
    static bool warmed = (pt::LoopServer(take_request), true);
    (void)warmed;
    baseline_fds_ = pt::open_fd_count();
    server_ = std::make_unique<pt::LoopServer>(take_request);
    ASSERT_TRUE(server_->running());
    g_server = server_->server();
  }
  void TearDown() override {
    server_.reset();
    // Every file, socket and duplicate of a socket is closed once the server has gone.
    EXPECT_TRUE(pt::wait_until([this] { return pt::open_fd_count() <= baseline_fds_; }))
        << pt::open_fd_count() << " open, " << baseline_fds_ << " before";
  }
  int32_t send_request(pt::RawClient* c, const std::string& bytes) {
    int32_t before = last_id;
    EXPECT_TRUE(c->send(bytes));
    EXPECT_TRUE(pt::wait_until([&] { return last_id != before; }));
    return last_id;
  }
  // Bytes sent by sendfile, and a check that no piece asked for more than `most`.
  size_t sent_from_file(size_t most) {
    size_t total = 0;
    for (const Send& s : sends_copy()) {
      EXPECT_LE(s.count, most);
      if (s.result > 0) total += static_cast<size_t>(s.result);
    }
    return total;
  }
  size_t largest_send() {
    size_t most = 0;
    for (const Send& s : sends_copy()) most = std::max(most, s.count);
    return most;
  }
  std::unique_ptr<pt::LoopServer> server_;
  int baseline_fds_ = 0;
};

// Whole files and ranges, kept alive, with the default, a small and a large chunk size: the
// bytes are exact, every piece after the first is sent from the file, in steps larger than the
// chunk where the body is, never larger than 4 MiB or the chunk size.
TEST_F(FileSendfile, BodiesAndRanges) {
  keepalive_ms = 5000;
  std::string data = contents(3 * 1024 * 1024 + 321);
  std::string path = pt::write_temp_file("big.bin", data);
  struct Case {
    uint32_t chunk;
    const char* range;  // null: whole file
    size_t first, len;
    int end_result;  // a range that ends before the file does ends with 1
  } cases[] = {
      {0, nullptr, 0, data.size(), 0},
      {4096, nullptr, 0, data.size(), 0},
      {0, "bytes=70000-1000000", 70000, 1000000 - 70000 + 1, 1},
      {5000, "bytes=2000000-", 2000000, data.size() - 2000000, 0},
      // A chunk larger than the body: only the first 64 KiB are read, the rest still comes from
      // the file instead of going through the buffer whole.
      {4u << 20, nullptr, 0, data.size(), 0},
  };
  pt::RawClient client(server_->port());
  int32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "whole");
    {
      std::lock_guard<std::mutex> lock(mu);
      sends.clear();
    }
    chunk_size = c.chunk;
    int32_t id = send_request(&client, get(c.range ? std::string("Range: ") + c.range + "\r\n" : ""));
    ASSERT_EQ(http_file_send_start(g_server, id, path.c_str(), record_end, nullptr), 0);
    std::string response = client.read_response(10000);
    EXPECT_EQ(pt::status_line(response),
              c.range ? "HTTP/1.1 206 The server has fulfilled the partial GET request for the resource"
                      : "HTTP/1.1 200 OK");
    EXPECT_TRUE(pt::body_of(response) == data.substr(c.first, c.len)) << pt::body_of(response).size() << " bytes";
    ASSERT_TRUE(ends.wait_size(static_cast<size_t>(++n)));
    EXPECT_EQ(ends.at(static_cast<size_t>(n - 1)), std::make_pair(id, c.end_result));
    uint32_t chunk = c.chunk ? c.chunk : 65536;
    size_t first_read = std::min<size_t>(chunk, 65536);
    // The first chunk, at most 64 KiB, is read (with the head in one write); the rest came from
    // the file, in steps of up to 4 MiB (or the chunk size, when larger) that are not bound by
    // the chunk size.
    EXPECT_EQ(sent_from_file(std::max<size_t>(chunk, kStep)), c.len - first_read);
    if (c.len - first_read > chunk) {
      EXPECT_GT(largest_send(), chunk);
    }
  }
}

// A peer that reads slowly fills the socket: the piece waits for it and goes on, complete and in
// order; progress reports keep their rule (positions rise, the last one is the end).
TEST_F(FileSendfile, SlowReaderGetsEveryByte) {
  want_progress = true;
  std::string data = contents(24 * 1024 * 1024);
  std::string path = pt::write_temp_file("slow.bin", data);
  pt::RawClient client(server_->port());
  int32_t id = send_request(&client, get());
  ASSERT_EQ(http_file_send_start(g_server, id, path.c_str(), record_end, nullptr), 0);
  // Nobody reads for a while: the socket fills and a send from the file has to wait.
  EXPECT_TRUE(pt::wait_until(a_send_waited));
  std::string seen;
  EXPECT_TRUE(client.wait_closed(10000, &seen));
  EXPECT_TRUE(pt::body_of(seen) == data) << pt::body_of(seen).size() << " bytes";
  ASSERT_TRUE(ends.wait_size(1));
  EXPECT_EQ(ends.at(0), std::make_pair(id, 0));
  // A body far larger than a step: steps larger than the chunk, none larger than the bound.
  EXPECT_GT(largest_send(), 65536u);
  EXPECT_LE(largest_send(), kStep);
  auto reports = progress.copy();
  ASSERT_FALSE(reports.empty());
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first);
  for (const auto& r : reports) {
    EXPECT_LE(r.first, data.size());
    EXPECT_EQ(r.second, data.size());
  }
}

// The peer goes, or the server stops, while a send from the file waits for the socket: the end
// callback hears 1 once, nothing crashes, every descriptor is closed (TearDown).
TEST_F(FileSendfile, PeerGoneOrServerStoppedWhileWaiting) {
  std::string data = contents(24 * 1024 * 1024);
  std::string path = pt::write_temp_file("gone.bin", data);
  for (bool stop_server : {false, true}) {
    SCOPED_TRACE(stop_server ? "server stops" : "peer resets");
    ends.clear();
    {
      std::lock_guard<std::mutex> lock(mu);
      sends.clear();
    }
    if (!server_) {
      server_ = std::make_unique<pt::LoopServer>(take_request);
      g_server = server_->server();
    }
    pt::RawClient client(server_->port());
    int32_t id = send_request(&client, get());
    ASSERT_EQ(http_file_send_start(g_server, id, path.c_str(), record_end, nullptr), 0);
    EXPECT_TRUE(pt::wait_until(a_send_waited));
    if (stop_server)
      server_.reset();
    else
      client.reset();
    ASSERT_TRUE(ends.wait_size(1));
    EXPECT_EQ(ends.at(0), std::make_pair(id, 1));
    EXPECT_FALSE(ends.wait_size(2, 100));
  }
}

// A file that shrinks under the sender ends the response early: the connection closes after the
// bytes there were, the end callback hears 1 and the failure is logged as a failed read, the
// same line as when the bytes are read, whether the send found the end at once or when it went
// on after waiting for a slow peer.
TEST_F(FileSendfile, FileShrinksDuringTheSend) {
  for (bool while_waiting : {false, true}) {
    SCOPED_TRACE(while_waiting ? "while the send waits" : "before a send");
    pt::log_capture_start();
    ends.clear();
    chunk_size = while_waiting ? 0 : 4096;
    std::string data = contents(while_waiting ? 24 * 1024 * 1024 : 100000);
    std::string path = pt::write_temp_file("shrink.bin", data);
    {
      std::lock_guard<std::mutex> lock(mu);
      sends.clear();
      truncate_path = path;
      // Before the first send from the file, which starts after the first chunk (read).
      truncate_at = while_waiting ? -1 : 4096;
      truncate_when_waited = while_waiting;
      truncated_to = -1;
    }
    pt::RawClient client(server_->port());
    int32_t id = send_request(&client, get());
    ASSERT_EQ(http_file_send_start(g_server, id, path.c_str(), record_end, nullptr), 0);
    // Nobody reads until a send had to wait for the socket; the file shrinks before it goes on.
    if (while_waiting) {
      EXPECT_TRUE(pt::wait_until(a_send_waited));
    }
    std::string seen;
    EXPECT_TRUE(client.wait_closed(10000, &seen));
    int64_t kept;
    {
      std::lock_guard<std::mutex> lock(mu);
      kept = truncated_to;
    }
    ASSERT_GT(kept, 0);
    EXPECT_TRUE(pt::body_of(seen) == data.substr(0, static_cast<size_t>(kept)))
        << pt::body_of(seen).size() << " bytes of " << kept;
    ASSERT_TRUE(ends.wait_size(1));
    EXPECT_EQ(ends.at(0), std::make_pair(id, 1));
    EXPECT_EQ(pt::log_count("read file cb error 0", 0), 1);
    EXPECT_EQ(pt::log_count_prefix("write buf err"), 0);
  }
}

// HEAD sends nothing from the file.
TEST_F(FileSendfile, HeadSendsNoBody) {
  std::string data = contents(300000);
  std::string path = pt::write_temp_file("head.bin", data);
  pt::RawClient client(server_->port());
  int32_t id = send_request(&client, "HEAD /f HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(http_file_send_start(g_server, id, path.c_str(), record_end, nullptr), 0);
  std::string seen;
  EXPECT_TRUE(client.wait_closed(3000, &seen));
  EXPECT_EQ(pt::body_of(seen), "");
  EXPECT_NE(seen.find("Content-Length: 300000\r\n"), std::string::npos);
  ASSERT_TRUE(ends.wait_size(1));
  EXPECT_TRUE(sends_copy().empty());
}

}  // namespace

namespace {

// Pages that are not cached are never sent from the file on the loop thread (the send would wait
// for the disk there): they are read as before, and the bytes are the same.
TEST_F(FileSendfile, PagesNotCachedAreRead) {
  cold = true;
  std::string data = contents(700000);
  std::string path = pt::write_temp_file("cold.bin", data);
  pt::RawClient client(server_->port());
  int32_t id = send_request(&client, get());
  ASSERT_EQ(http_file_send_start(g_server, id, path.c_str(), record_end, nullptr), 0);
  std::string seen;
  EXPECT_TRUE(client.wait_closed(5000, &seen));
  EXPECT_TRUE(pt::body_of(seen) == data) << pt::body_of(seen).size() << " bytes";
  ASSERT_TRUE(ends.wait_size(1));
  EXPECT_EQ(ends.at(0), std::make_pair(id, 0));
  EXPECT_TRUE(sends_copy().empty());
}

}  // namespace

// File responses on the wire: 200/206 and every Range case, exact heads and bodies, chunk reads,
// failures, and no file descriptor outliving its response.
//
// The test executable interposes uv_fs_read and uv_queue_work (forwarding to libuv's own) to see
// every read the file sender asks for, and to act on the loop thread right after a read or the
// opening of a file was queued, or right after the file's size became known.  A cached file is
// opened on the loop thread without any queued job; tests that act on the opening job turn that
// off (pool_open), through an interposed fstat that fails there.
//
// sendfile is interposed too and always fails as unsupported, so that every body here goes
// through the chunk reads that the transport falls back to (HTTPS, a system without sendfile);
// test_file_sendfile.cpp covers bodies sent from the file by the kernel.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/conn.h"
#include "http/request.h"
#include "http/http_server.h"
#include "transport/transport.h"
#include "portico.h"
#include "support/harness.h"

namespace {

struct Read {
  size_t len;
  int64_t offset;
};

std::mutex mu;
std::vector<Read> reads;
std::vector<std::pair<int32_t, int>> ends;  // id, result
std::vector<bool> placeholder_ends;         // the end callback was given a placeholder request
std::string truncate_path;
int64_t truncate_at = -1;
int64_t cold_from = -1;                // file offsets from here are taken as not cached: only queued reads get them
std::function<void(int64_t)> on_read;  // runs on the loop thread after a read there (either kind)
std::function<void()> after_stat;      // runs on the loop thread right after the opening job's completion
std::function<void()> on_queued;       // runs on the loop thread right after the opening job was queued
std::function<void(int64_t)> on_read_queued;  // the same after a read at this offset was queued
uv_after_work_cb real_after_work = nullptr;
http_server* g_server = nullptr;
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
std::atomic<bool> pool_open{false};  // every file is opened by a queued job, never on the loop thread
std::atomic<int> jobs_queued{0};

template <typename F>
F take_hook(F* hook) {
  std::lock_guard<std::mutex> lock(mu);
  F out = *hook;
  *hook = nullptr;
  return out;
}

void after_work_trampoline(uv_work_t* req, int status) {
  uv_after_work_cb real = real_after_work;
  real(req, status);
  std::function<void()> hook = take_hook(&after_stat);
  if (hook) hook();
}

}  // namespace

extern "C" int uv_fs_read(uv_loop_t* loop, uv_fs_t* req, uv_file file, const uv_buf_t bufs[], unsigned int nbufs,
                          int64_t offset, uv_fs_cb cb) {
  using fn = int (*)(uv_loop_t*, uv_fs_t*, uv_file, const uv_buf_t[], unsigned int, int64_t, uv_fs_cb);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "uv_fs_read"));
  std::function<void(int64_t)> hook;
  std::function<void(int64_t)> read_hook;
  {
    std::lock_guard<std::mutex> lock(mu);
    reads.push_back(Read{nbufs ? bufs[0].len : 0, offset});
    if (truncate_at >= 0 && offset >= truncate_at) {
      // The file shrinks under the sender, before this read runs.
      EXPECT_EQ(truncate(truncate_path.c_str(), truncate_at), 0);
      truncate_at = -1;
    }
    if (cb) hook = on_read_queued;  // queued reads only: they start on the loop thread
    if (cb) read_hook = on_read;
  }
  int r = real(loop, req, file, bufs, nbufs, offset, cb);
  if (hook) hook(offset);
  if (read_hook) read_hook(offset);
  return r;
}

// Only the file sender queues work in this executable (no TLS here).
extern "C" int uv_queue_work(uv_loop_t* loop, uv_work_t* req, uv_work_cb work_cb, uv_after_work_cb after_work_cb) {
  using fn = int (*)(uv_loop_t*, uv_work_t*, uv_work_cb, uv_after_work_cb);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "uv_queue_work"));
  real_after_work = after_work_cb;
  ++jobs_queued;
  int r = real(loop, req, work_cb, after_work_trampoline);
  std::function<void()> hook = take_hook(&on_queued);
  if (hook) hook();
  return r;
}

// The size query of a file opened on the loop thread (the opening job asks through libuv, which
// does not come here).
extern "C" int fstat(int fd, struct stat* st) {
  using fn = int (*)(int, struct stat*);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "fstat"));
  if (pool_open && g_server && is_loop_thread(g_server)) {
    errno = EAGAIN;
    return -1;
  }
  return real(fd, st);
}

// Reads of cached pages on the loop thread.  Only reads that brought bytes are recorded: the
// others are repeated as queued reads, which are.
extern "C" ssize_t preadv2(int fd, const struct iovec* iov, int iovcnt, off_t offset, int flags) {
  using fn = ssize_t (*)(int, const struct iovec*, int, off_t, int);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "preadv2"));
  std::function<void(int64_t)> hook;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (truncate_at >= 0 && offset >= truncate_at) {
      EXPECT_EQ(truncate(truncate_path.c_str(), truncate_at), 0);
      truncate_at = -1;
    }
    if (cold_from >= 0 && offset >= cold_from) {
      errno = EAGAIN;
      return -1;
    }
    hook = on_read;
  }
  ssize_t r = real(fd, iov, iovcnt, offset, flags);
  if (r > 0) {
    {
      std::lock_guard<std::mutex> lock(mu);
      reads.push_back(Read{iovcnt ? iov[0].iov_len : 0, offset});
    }
    if (hook) hook(offset);
  }
  return r;
}

extern "C" ssize_t sendfile(int, int, off_t*, size_t) {
  errno = ENOSYS;
  return -1;
}

extern "C" ssize_t sendfile64(int, int, off_t*, size_t) {
  errno = ENOSYS;
  return -1;
}

namespace {

std::atomic<int32_t> last_id{0};
std::atomic<int32_t> keepalive_ms{0};
std::atomic<uint32_t> chunk_size{0};

int record_end(http_request* request, int result) {
  std::lock_guard<std::mutex> lock(mu);
  ends.emplace_back(request->id, result);
  placeholder_ends.push_back(request->client == nullptr);
  return 0;
}

std::vector<bool> placeholders_copy() {
  std::lock_guard<std::mutex> lock(mu);
  return placeholder_ends;
}

std::vector<std::pair<int32_t, int>> ends_copy() {
  std::lock_guard<std::mutex> lock(mu);
  return ends;
}

std::vector<Read> reads_copy() {
  std::lock_guard<std::mutex> lock(mu);
  return reads;
}

bool wait_ends(size_t n) {
  return pt::wait_until([n] {
    std::lock_guard<std::mutex> lock(mu);
    return ends.size() >= n;
  });
}

int take_request(http_request* request) {
  int32_t t = keepalive_ms;
  uint32_t chunk = chunk_size;
  http_set_opt(HTTP_OPT_LEVEL_CLIENT, request->client, HTTP_OPT_KEEPALIVE_MS, &t, 4);
  http_set_opt(HTTP_OPT_LEVEL_CLIENT, request->client, HTTP_OPT_FILE_CHUNK_SIZE, &chunk, 4);
  last_id = request->id;
  return 0;
}

std::string contents(size_t n) { return pt::pseudo_random_bytes(n, 12345); }

std::string file_head(int status, int64_t length, const std::string& range = "", const char* connection = "") {
  std::string h = status == 206
                      ? "HTTP/1.1 206 The server has fulfilled the partial GET request for the resource\r\n"
                      : "HTTP/1.1 200 OK\r\n";
  h += "Content-Type: application/octet-stream\r\n";
  if (!range.empty()) h += "Content-Range: bytes " + range + "\r\n";
  h += "Content-Length: " + std::to_string(length) + "\r\n";
  h += connection;
  return h + "\r\n";
}

std::string get(const std::string& extra = "") { return "GET /f HTTP/1.1\r\nHost: a\r\n" + extra + "\r\n"; }

class FileSend : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::log_capture_start();
    {
      std::lock_guard<std::mutex> lock(mu);
      reads.clear();
      ends.clear();
      placeholder_ends.clear();
      truncate_at = -1;
      after_stat = nullptr;
      on_queued = nullptr;
      on_read_queued = nullptr;
      on_read = nullptr;
      cold_from = -1;
      pool_open = false;
    }
    last_id = 0;
    keepalive_ms = 0;
    chunk_size = 0;
    server_ = std::make_unique<pt::LoopServer>(take_request);
    ASSERT_TRUE(server_->running());
    g_server = server_->server();
    baseline_fds_ = pt::open_fd_count();
  }
  void TearDown() override {
    // Every file and socket of the test's responses is closed once the peers have gone.
    EXPECT_TRUE(pt::wait_until([this] { return pt::open_fd_count() <= baseline_fds_; }))
        << pt::open_fd_count() << " open, " << baseline_fds_ << " before";
    server_.reset();
    std::lock_guard<std::mutex> lock(mu);
    after_stat = nullptr;
    on_queued = nullptr;
    on_read_queued = nullptr;
    on_read = nullptr;
    cold_from = -1;
  }
  int32_t send_request(pt::RawClient* c, const std::string& bytes) {
    int32_t before = last_id;
    EXPECT_TRUE(c->send(bytes));
    EXPECT_TRUE(pt::wait_until([&] { return last_id != before; }));
    return last_id;
  }
  std::unique_ptr<pt::LoopServer> server_;
  int baseline_fds_ = 0;
};

struct RangeCase {
  const char* name;
  const char* range_header;  // null: none
  int status;
  int64_t first, last;  // body bytes sent
  const char* content_range;
  int end_result;
};

const RangeCase kRanges[] = {
    {"whole", nullptr, 200, 0, 999, "", 0},
    {"open_ended", "bytes=100-", 206, 100, 999, "100-999/1000", 0},
    {"closed", "bytes=100-199", 206, 100, 199, "100-199/1000", 1},
    {"past_the_end_clipped", "bytes=900-5000", 206, 900, 999, "900-999/1000", 0},
    {"start_past_the_end", "bytes=2000-", 200, 0, 999, "", 0},
    {"zero_zero_runs_to_the_end", "bytes=0-0", 206, 0, 999, "0-999/1000", 0},
    {"last_byte_only", "bytes=999-999", 206, 999, 999, "999-999/1000", 0},
    {"no_digits", "bytes=", 206, 0, 999, "0-999/1000", 0},
};

TEST_F(FileSend, RangeTable) {
  std::string data = contents(1000);
  std::string path = pt::write_temp_file("thousand.bin", data);
  for (const RangeCase& c : kRanges) {
    {
      std::lock_guard<std::mutex> lock(mu);
      reads.clear();
      ends.clear();
    }
    pt::RawClient client(server_->port());
    std::string extra = c.range_header ? std::string("Range: ") + c.range_header + "\r\n" : "";
    int32_t id = send_request(&client, get(extra));
    int user = 0;
    EXPECT_EQ(http_file_send_start(g_server, id, path.c_str(), record_end, &user), 0) << c.name;
    std::string seen;
    EXPECT_TRUE(client.wait_closed(3000, &seen)) << c.name;
    int64_t len = c.last - c.first + 1;
    EXPECT_EQ(seen, file_head(c.status, len, c.content_range, "Connection: close\r\n") +
                        data.substr(static_cast<size_t>(c.first), static_cast<size_t>(len)))
        << c.name;
    ASSERT_TRUE(wait_ends(1)) << c.name;
    EXPECT_EQ(ends_copy()[0], std::make_pair(id, c.end_result)) << c.name;
    auto r = reads_copy();
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].offset, c.first) << c.name;
    // A body shorter than the chunk size is read into a buffer of its own length.
    EXPECT_EQ(r[0].len, static_cast<size_t>(len)) << c.name;
  }
}

// Started from the request handler itself (loop thread).
TEST_F(FileSend, StartedFromTheHandler) {
  static std::string path = pt::write_temp_file("handler.bin", contents(300));
  static std::atomic<int> result{99};
  server_.reset();
  server_ = std::make_unique<pt::LoopServer>([](http_request* r) {
    take_request(r);
    result = http_file_send_start(g_server, r->id, path.c_str(), record_end, nullptr);
    return 0;
  });
  g_server = server_->server();
  baseline_fds_ = pt::open_fd_count();
  pt::RawClient client(server_->port());
  int32_t id = send_request(&client, get());
  std::string seen;
  EXPECT_TRUE(client.wait_closed(3000, &seen));
  EXPECT_EQ(seen, file_head(200, 300, "", "Connection: close\r\n") + contents(300));
  EXPECT_EQ(result.load(), 0);
  ASSERT_TRUE(wait_ends(1));
  EXPECT_EQ(ends_copy()[0], std::make_pair(id, 0));
}

// Small files on many connections of one loop at once, one peer reading only at the end: each
// response carries its own file's bytes, also while a write of another waits for its peer.
TEST_F(FileSend, SmallFilesOnManyConnectionsKeepTheirBytes) {
  static std::vector<std::string> paths, bodies;
  paths.clear();
  bodies.clear();
  for (size_t size : {1, 100, 3000, 4095, 4096, 4097}) {
    bodies.push_back(pt::pseudo_random_bytes(size, static_cast<uint32_t>(size)));
    paths.push_back(pt::write_temp_file("small-" + std::to_string(size) + ".bin", bodies.back()));
  }
  server_.reset();
  server_ = std::make_unique<pt::LoopServer>([](http_request* r) {
    take_request(r);
    pt::set_keepalive(r, 30000);
    std::string url(r->url ? r->url : "/0");
    if (url.rfind("/slow/", 0) == 0) {
      int32_t small = 4096;  // the write of this response waits for its peer
      http_set_opt(HTTP_OPT_LEVEL_CLIENT, r->client, HTTP_OPT_SNDBUF, &small, sizeof small);
      url = url.substr(5);
    }
    http_file_send_start(g_server, r->id, paths.at(std::stoul(url.substr(1))).c_str(), nullptr, nullptr);
    return 0;
  });
  g_server = server_->server();
  baseline_fds_ = pt::open_fd_count();
  pt::RawClient slow(server_->port(), 2048);
  std::string slow_request;
  for (int i = 0; i < 8; ++i) slow_request += "GET /slow/" + std::to_string(i % 6) + " HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_TRUE(slow.send(slow_request));
  std::vector<std::unique_ptr<pt::RawClient>> peers;
  for (int i = 0; i < 8; ++i) peers.push_back(std::make_unique<pt::RawClient>(server_->port()));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(peers[i]->send("GET /" + std::to_string((i + round) % 6) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    }
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(pt::body_of(peers[i]->read_response()) == bodies[(i + round) % 6]);
    }
  }
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(pt::body_of(slow.read_response()) == bodies[i % 6]);
  }
}

TEST_F(FileSend, EmptyFile) {
  std::string path = pt::write_temp_file("empty.bin", "");
  pt::RawClient client(server_->port());
  int32_t id = send_request(&client, get("Range: bytes=0-\r\n"));
  http_file_send_start(g_server, id, path.c_str(), record_end, nullptr);
  std::string seen;
  EXPECT_TRUE(client.wait_closed(3000, &seen));
  EXPECT_EQ(seen, file_head(200, 0, "", "Connection: close\r\n"));
  ASSERT_TRUE(wait_ends(1));
  EXPECT_EQ(ends_copy()[0], std::make_pair(id, 0));
  EXPECT_TRUE(reads_copy().empty());
}

// A missing file fails before anything is written: the host hears -1 with the request itself,
// whose user data is the one given, and the connection waits for the host's own answer.
TEST_F(FileSend, MissingFile) {
  pt::RawClient client(server_->port());
  int32_t id = send_request(&client, get());
  static int user = 0;
  static std::atomic<bool> own_user_data{false};
  auto end = [](http_request* request, int result) {
    own_user_data = request->user_data == &user && request->client != nullptr && request->response == nullptr;
    return record_end(request, result);
  };
  EXPECT_EQ(http_file_send_start(g_server, id, "/nonexistent/portico/file", end, &user), 0);
  ASSERT_TRUE(wait_ends(1));
  EXPECT_TRUE(own_user_data.load());
  EXPECT_EQ(client.recv_some(100), "");  // no head, no close
  EXPECT_EQ(http_response_status(g_server, id, 404, "Not Found", nullptr, record_end, nullptr), 0);
  EXPECT_EQ(pt::status_line(client.read_response()), "HTTP/1.1 404 Not Found");
  ASSERT_TRUE(wait_ends(2));
  auto e = ends_copy();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], std::make_pair(id, -1));
  EXPECT_EQ(e[1], std::make_pair(id, 0));
}

TEST_F(FileSend, UnknownRequest) {
  std::string path = pt::write_temp_file("unknown.bin", "x");
  std::atomic<int> on_loop{99};
  server_->on_loop([&] { on_loop = http_file_send_start(g_server, 777, path.c_str(), record_end, nullptr); });
  EXPECT_EQ(on_loop.load(), -1);
  EXPECT_EQ(ends_copy().size(), 1u);
  EXPECT_EQ(http_file_send_start(g_server, 777, path.c_str(), record_end, nullptr), 0);
  ASSERT_TRUE(wait_ends(2));
  EXPECT_EQ(ends_copy()[1], std::make_pair(0, -1));
  EXPECT_EQ(http_file_send_start(g_server, 777, nullptr, record_end, nullptr), -1);
}

TEST_F(FileSend, ChunkSizeOption) {
  chunk_size = 4096;
  std::string data = contents(10000);
  std::string path = pt::write_temp_file("chunks.bin", data);
  pt::RawClient client(server_->port());
  int32_t id = send_request(&client, get());
  http_file_send_start(g_server, id, path.c_str(), record_end, nullptr);
  std::string seen;
  EXPECT_TRUE(client.wait_closed(3000, &seen));
  EXPECT_EQ(seen, file_head(200, 10000, "", "Connection: close\r\n") + data);
  ASSERT_TRUE(wait_ends(1));
  auto r = reads_copy();
  ASSERT_EQ(r.size(), 3u);
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].len, 4096u);
    EXPECT_EQ(r[i].offset, static_cast<int64_t>(i * 4096));
  }
}

// The request's connection mode is copied: "Close" closes even with a keep-alive time-out.
TEST_F(FileSend, ConnectionModeCopiedFromTheRequest) {
  keepalive_ms = 5000;
  std::string data = contents(50);
  std::string path = pt::write_temp_file("conn.bin", data);
  {
    pt::RawClient client(server_->port());
    int32_t id = send_request(&client, get("Connection: Close\r\n"));
    http_file_send_start(g_server, id, path.c_str(), record_end, nullptr);
    std::string seen;
    EXPECT_TRUE(client.wait_closed(3000, &seen));
    EXPECT_EQ(seen, file_head(200, 50, "", "Connection: close\r\n") + data);
  }
  {
    pt::RawClient client(server_->port());
    int32_t id = send_request(&client, get("Connection: Keep-Alive\r\n"));
    http_file_send_start(g_server, id, path.c_str(), record_end, nullptr);
    EXPECT_EQ(client.read_response(), file_head(200, 50, "", "Connection: keep-alive\r\n") + data);
    EXPECT_FALSE(client.wait_closed(200));
  }
  ASSERT_TRUE(wait_ends(2));
}

TEST_F(FileSend, LargeFileWithKeepAliveThenASecondRequest) {
  keepalive_ms = 5000;
  std::string data = contents(5 * 1024 * 1024 + 123);
  std::string path = pt::write_temp_file("large.bin", data);
  pt::RawClient client(server_->port());
  int32_t first = send_request(&client, get());
  http_file_send_start(g_server, first, path.c_str(), record_end, nullptr);
  std::string response = client.read_response(10000);
  EXPECT_EQ(pt::head_of(response), file_head(200, static_cast<int64_t>(data.size())));
  EXPECT_TRUE(pt::body_of(response) == data) << "body of " << pt::body_of(response).size() << " bytes differs";
  ASSERT_TRUE(wait_ends(1));
  EXPECT_EQ(ends_copy()[0], std::make_pair(first, 0));
  EXPECT_EQ(reads_copy().size(), (data.size() + 65535) / 65536);

  int32_t second = send_request(&client, get("Range: bytes=10-19\r\n"));
  EXPECT_EQ(second, first + 1);
  http_file_send_start(g_server, second, path.c_str(), record_end, nullptr);
  EXPECT_EQ(client.read_response(),
            file_head(206, 10, "10-19/" + std::to_string(data.size())) + data.substr(10, 10));
  ASSERT_TRUE(wait_ends(2));
  EXPECT_EQ(ends_copy()[1], std::make_pair(second, 1));
}

TEST_F(FileSend, FileShrinksDuringTheSend) {
  chunk_size = 4096;
  std::string data = contents(100000);
  std::string path = pt::write_temp_file("shrink.bin", data);
  {
    std::lock_guard<std::mutex> lock(mu);
    truncate_path = path;
    truncate_at = 8192;
  }
  pt::RawClient client(server_->port());
  int32_t id = send_request(&client, get());
  http_file_send_start(g_server, id, path.c_str(), record_end, nullptr);
  std::string seen;
  EXPECT_TRUE(client.wait_closed(3000, &seen));
  EXPECT_EQ(seen, file_head(200, 100000, "", "Connection: close\r\n") + data.substr(0, 8192));
  ASSERT_TRUE(wait_ends(1));
  EXPECT_EQ(ends_copy()[0], std::make_pair(id, 1));
  EXPECT_EQ(pt::log_count("read file cb error 0", 0), 1);
}

// A file answer to HEAD carries the same head as GET and no body; nothing is read.
TEST_F(FileSend, HeadRequest) {
  keepalive_ms = 5000;
  std::string data = contents(1000);
  std::string path = pt::write_temp_file("head.bin", data);
  pt::RawClient client(server_->port());
  int32_t id = send_request(&client, "HEAD /f HTTP/1.1\r\nHost: a\r\nRange: bytes=100-\r\n\r\n");
  http_file_send_start(g_server, id, path.c_str(), record_end, nullptr);
  EXPECT_EQ(client.recv_until("\r\n\r\n"), file_head(206, 900, "100-999/1000"));
  ASSERT_TRUE(wait_ends(1));
  EXPECT_EQ(ends_copy()[0], std::make_pair(id, 0));
  EXPECT_TRUE(reads_copy().empty());
  int32_t next = send_request(&client, get());
  http_file_send_start(g_server, next, path.c_str(), record_end, nullptr);
  EXPECT_EQ(client.read_response(), file_head(200, 1000) + data);
}

// A request that already has an answer gets no file as a second one: -1, and no end callback
// for the refused call.
TEST_F(FileSend, SecondAnswerIsRefused) {
  std::string path = pt::write_temp_file("twice.bin", "abc");
  pt::RawClient client(server_->port());
  int32_t id = send_request(&client, get());
  std::atomic<int> second{99};
  std::atomic<int> queued{99};
  server_->on_loop([&] {
    EXPECT_EQ(http_file_send_start(g_server, id, path.c_str(), record_end, nullptr), 0);
    second = http_file_send_start(g_server, id, path.c_str(), record_end, nullptr);
    // Off the loop thread the call is queued behind the first answer's start; its refusal
    // reaches the end callback through a placeholder.
    std::thread([&] { queued = http_file_send_start(g_server, id, path.c_str(), record_end, nullptr); }).join();
  });
  EXPECT_EQ(second.load(), -1);
  EXPECT_EQ(queued.load(), 0);
  std::string seen;
  EXPECT_TRUE(client.wait_closed(3000, &seen));
  EXPECT_EQ(seen, file_head(200, 3, "", "Connection: close\r\n") + "abc");
  ASSERT_TRUE(wait_ends(2));
  EXPECT_EQ(pt::log_count("http_file_send_start, request already answered, req-id=" + std::to_string(id), 0), 2);
  EXPECT_EQ(ends_copy(), (std::vector<std::pair<int32_t, int>>{{id, -1}, {id, 0}}));
  EXPECT_EQ(placeholders_copy(), (std::vector<bool>{true, false}));
}

// The request goes away after the size query, before the writer takes the response: the host
// hears -1 once, and the record and the file are reclaimed.
TEST_F(FileSend, RequestGoneBeforeTheHead) {
  std::string path = pt::write_temp_file("gone.bin", contents(100));
  pt::RawClient client(server_->port());
  int32_t id = send_request(&client, get());
  {
    std::lock_guard<std::mutex> lock(mu);
    pool_open = true;
    after_stat = [id] {
      http_request* r = find_request(g_server, id);
      ASSERT_NE(r, nullptr);
      close_client(r->client);
    };
  }
  http_file_send_start(g_server, id, path.c_str(), record_end, nullptr);
  std::string seen;
  EXPECT_TRUE(client.wait_closed(3000, &seen));
  EXPECT_EQ(seen, "");
  ASSERT_TRUE(wait_ends(1));
  EXPECT_TRUE(pt::log_wait("sendt already free"));
  auto e = ends_copy();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], std::make_pair(id, -1));
  EXPECT_EQ(placeholders_copy(), std::vector<bool>{true});  // nothing is left to answer
  EXPECT_LE(reads_copy().size(), 1u);                       // at most the first chunk, read together with the size
}

// The connection stops being writable between the size query and the head.
TEST_F(FileSend, ConnectionNotWritableBeforeTheHead) {
  std::string path = pt::write_temp_file("unwritable.bin", contents(100));
  pt::RawClient client(server_->port());
  int32_t id = send_request(&client, get());
  static uv_shutdown_t shutdown_req;
  {
    std::lock_guard<std::mutex> lock(mu);
    pool_open = true;
    after_stat = [id] {
      http_request* r = find_request(g_server, id);
      ASSERT_NE(r, nullptr);
      uv_stream_t* stream = reinterpret_cast<uv_stream_t*>(r->client->conn->stream);
      ASSERT_EQ(uv_shutdown(&shutdown_req, stream, [](uv_shutdown_t*, int) {}), 0);
    };
  }
  http_file_send_start(g_server, id, path.c_str(), record_end, nullptr);
  std::string seen;
  EXPECT_TRUE(client.wait_closed(3000, &seen));
  EXPECT_EQ(seen, "");
  ASSERT_TRUE(wait_ends(1));
  EXPECT_EQ(ends_copy()[0], std::make_pair(id, -1));
  EXPECT_TRUE(pt::log_wait("_async_http_start_write_response, uv_is_closing || !uv_is_writable, req-id=" +
                           std::to_string(id)));
  EXPECT_EQ(ends_copy().size(), 1u);
  EXPECT_EQ(placeholders_copy(), std::vector<bool>{true});  // the request goes with the connection
}

// The peer goes away in the middle of a large file: end 1, the file is closed.
TEST_F(FileSend, PeerResetMidFile) {
  chunk_size = 4096;
  std::string path = pt::write_temp_file("reset.bin", contents(8 * 1024 * 1024));
  auto client = std::make_unique<pt::RawClient>(server_->port());
  int32_t id = send_request(client.get(), get());
  http_file_send_start(g_server, id, path.c_str(), record_end, nullptr);
  EXPECT_FALSE(client->recv_exact(100000).empty());
  client->reset();
  ASSERT_TRUE(wait_ends(1));
  EXPECT_EQ(ends_copy()[0], std::make_pair(id, 1));
}

// The server stops in the middle of a file: the host hears 1 once, the file is closed before
// http_server_run returns.
TEST_F(FileSend, ServerStopMidFile) {
  chunk_size = 4096;
  std::string path = pt::write_temp_file("stop.bin", contents(8 * 1024 * 1024));
  pt::RawClient client(server_->port());
  int32_t id = send_request(&client, get());
  http_file_send_start(g_server, id, path.c_str(), record_end, nullptr);
  EXPECT_FALSE(client.recv_exact(100000).empty());
  server_.reset();
  auto e = ends_copy();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], std::make_pair(id, 1));
  EXPECT_TRUE(client.wait_closed());
}

// Reads follow the body chunk by chunk, each asking for the chunk size at the position reached,
// whether the pages are cached (read on the loop) or not (queued reads): none past the body's
// end, also when the body ends on a chunk boundary.
struct ChunkCase {
  const char* name;
  size_t size;
  const char* range_header;  // null: none
  bool cold;
  int status;
  int64_t first, last;
  int end_result;
};

const ChunkCase kChunks[] = {
    {"exact_multiple", 3 * 4096, nullptr, false, 200, 0, 3 * 4096 - 1, 0},
    {"exact_multiple_cold", 3 * 4096, nullptr, true, 200, 0, 3 * 4096 - 1, 0},
    {"one_past_a_multiple", 2 * 4096 + 1, nullptr, false, 200, 0, 2 * 4096, 0},
    {"range_from_mid_chunk", 20000, "bytes=1000-", false, 206, 1000, 19999, 0},
    {"range_from_mid_chunk_cold", 20000, "bytes=1000-", true, 206, 1000, 19999, 0},
    {"range_ending_on_a_chunk_end", 20000, "bytes=1000-9191", false, 206, 1000, 9191, 1},
    {"range_ending_on_a_chunk_end_cold", 20000, "bytes=1000-9191", true, 206, 1000, 9191, 1},
};

TEST_F(FileSend, ChunkBoundaries) {
  chunk_size = 4096;
  for (const ChunkCase& c : kChunks) {
    {
      std::lock_guard<std::mutex> lock(mu);
      reads.clear();
      ends.clear();
      cold_from = c.cold ? 0 : -1;
    }
    jobs_queued = 0;
    std::string data = contents(c.size);
    std::string path = pt::write_temp_file(std::string(c.name) + ".bin", data);
    pt::RawClient client(server_->port());
    std::string extra = c.range_header ? std::string("Range: ") + c.range_header + "\r\n" : "";
    int32_t id = send_request(&client, get(extra));
    http_file_send_start(g_server, id, path.c_str(), record_end, nullptr);
    std::string seen;
    EXPECT_TRUE(client.wait_closed(3000, &seen)) << c.name;
    int64_t len = c.last - c.first + 1;
    std::string range = c.status == 206
                            ? std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(c.size)
                            : "";
    EXPECT_TRUE(seen == file_head(c.status, len, range, "Connection: close\r\n") +
                            data.substr(static_cast<size_t>(c.first), static_cast<size_t>(len)))
        << c.name << ": " << seen.size() << " bytes";
    ASSERT_TRUE(wait_ends(1)) << c.name;
    EXPECT_EQ(ends_copy()[0], std::make_pair(id, c.end_result)) << c.name;
    std::vector<int64_t> offsets;
    for (const Read& r : reads_copy()) {
      EXPECT_EQ(r.len, 4096u) << c.name;
      offsets.push_back(r.offset);
    }
    std::vector<int64_t> expected;
    for (int64_t at = c.first; at <= c.last; at += 4096) expected.push_back(at);
    EXPECT_EQ(offsets, expected) << c.name;
    // A file just written is cached: it opens on the loop; one whose first chunk is not cached
    // goes to the opening job (always, in a thread-sanitizer build).
    EXPECT_EQ(jobs_queued.load(), c.cold || kThreadSanitizer ? 1 : 0) << c.name;
  }
}

// A chunk size changed during a response applies from the next read on; the buffer being
// written keeps its bytes meanwhile.
TEST_F(FileSend, ChunkSizeChangedDuringTheResponse) {
  std::string data = contents(12000);
  std::string path = pt::write_temp_file("resized.bin", data);
  // A new size applies from the next read; a size set back to 0 keeps the buffers there are.
  for (uint32_t next : {1000u, 0u})
    for (bool cold : {false, true}) {
      SCOPED_TRACE(next);
      chunk_size = 4096;
      {
        std::lock_guard<std::mutex> lock(mu);
        reads.clear();
        ends.clear();
        cold_from = cold ? 0 : -1;
      }
      pt::RawClient client(server_->port());
      int32_t id = send_request(&client, get());
      {
        std::lock_guard<std::mutex> lock(mu);
        on_read = [id, next](int64_t offset) {
          if (offset != 4096) return;
          http_request* r = find_request(g_server, id);
          ASSERT_NE(r, nullptr);
          uint32_t size = next;
          http_set_opt(HTTP_OPT_LEVEL_CLIENT, r->client, HTTP_OPT_FILE_CHUNK_SIZE, &size, 4);
        };
      }
      http_file_send_start(g_server, id, path.c_str(), record_end, nullptr);
      std::string seen;
      EXPECT_TRUE(client.wait_closed(3000, &seen)) << cold;
      EXPECT_TRUE(seen == file_head(200, 12000, "", "Connection: close\r\n") + data)
          << cold << ": " << seen.size() << " bytes";
      ASSERT_TRUE(wait_ends(1));
      EXPECT_EQ(ends_copy()[0], std::make_pair(id, 0));
      std::vector<std::pair<size_t, int64_t>> got;
      for (const Read& r : reads_copy()) got.emplace_back(r.len, r.offset);
      std::vector<std::pair<size_t, int64_t>> want = {{4096, 0},    {4096, 4096},  {1000, 8192},
                                                      {1000, 9192}, {1000, 10192}, {1000, 11192}};
      if (next == 0) want = {{4096, 0}, {4096, 4096}, {4096, 8192}};
      EXPECT_EQ(got, want) << cold;
      std::lock_guard<std::mutex> lock(mu);
      on_read = nullptr;
    }
}

// The response ends while a file-system request of its sender is outstanding (the opening job,
// or a read ahead of the writer): the host hears once, the file is closed once it comes back,
// and nothing is left behind.
struct OutstandingCase {
  const char* name;
  size_t size;
  bool in_open;      // else during the read ahead at offset 8192 (chunk 4096, not cached)
  bool stop_server;  // else the connection is closed
  int end_result;
  const char* log;  // the outstanding request's completion, finding the sender closed
};

const OutstandingCase kOutstanding[] = {
    {"opening_small_file", 100, true, false, -1, "open file cb, file closed"},
    {"opening_large_file", 100000, true, false, -1, "open file cb, file closed"},
    {"opening_then_server_stop", 100000, true, true, -1, "open file cb, file closed"},
    {"read_ahead", 100000, false, false, 1, "read file cb, file closed"},
};

TEST_F(FileSend, EndWhileAFileRequestIsOutstanding) {
  chunk_size = 4096;
  for (const OutstandingCase& c : kOutstanding) {
    SCOPED_TRACE(c.name);
    if (!server_) {
      server_ = std::make_unique<pt::LoopServer>(take_request);
      ASSERT_TRUE(server_->running());
      g_server = server_->server();
    }
    pt::log_capture_start();
    {
      std::lock_guard<std::mutex> lock(mu);
      reads.clear();
      ends.clear();
    }
    std::string path = pt::write_temp_file(std::string(c.name) + ".bin", contents(c.size));
    pt::RawClient client(server_->port());
    int32_t id = send_request(&client, get());
    std::function<void()> end_it = [id, stop = c.stop_server] {
      if (stop) {
        http_server_stop(g_server);
        return;
      }
      http_request* r = find_request(g_server, id);
      ASSERT_NE(r, nullptr);
      close_client(r->client);
    };
    {
      std::lock_guard<std::mutex> lock(mu);
      pool_open = c.in_open;
      if (c.in_open) {
        on_queued = end_it;
      } else {
        cold_from = 8192;
        on_read_queued = [end_it](int64_t offset) {
          if (offset == 8192) end_it();
        };
      }
    }
    http_file_send_start(g_server, id, path.c_str(), record_end, nullptr);
    EXPECT_TRUE(client.wait_closed(3000));
    if (c.stop_server) {
      server_->join();
      server_.reset();
    }
    ASSERT_TRUE(wait_ends(1));
    EXPECT_TRUE(pt::log_wait(c.log));
    EXPECT_EQ(pt::log_count(c.log), 1);
    auto e = ends_copy();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0], std::make_pair(id, c.end_result));
    std::lock_guard<std::mutex> lock(mu);
    on_read_queued = nullptr;
    cold_from = -1;
  }
  if (!server_) {
    server_ = std::make_unique<pt::LoopServer>(take_request);
    g_server = server_->server();
  }
}

// A path that names no regular file is never sent, whether the loop thread opens it or the
// opening job does, also after the path named a regular file that the descriptor cache kept: the
// host hears -1 once with nothing written, answers 404 itself (from inside the end callback, or
// later), and the kept-alive connection serves the next request.  A FIFO nobody writes to must
// not hold up the open.
struct NotAFileCase {
  const char* name;
  const char* method;
  bool answer_inside;  // the host answers from inside on_response_end, else afterwards
};

const NotAFileCase kNotAFile[] = {
    {"missing", "GET", true},   {"directory", "GET", false},  {"directory", "HEAD", true},
    {"/dev/null", "GET", true}, {"/dev/zero", "HEAD", false}, {"fifo", "GET", true},
    {"replaced", "GET", false}, {"replaced", "HEAD", true},
};

bool put_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

std::atomic<bool> answer_inside{false};
std::atomic<int32_t> inside_result{99};

int answer_not_found(http_request* request, int result) {
  record_end(request, result);
  if (answer_inside && result == -1 && request->client)
    inside_result = http_response_status(g_server, request->id, 404, "Not Found", nullptr, nullptr, nullptr);
  return 0;
}

TEST_F(FileSend, NotARegularFileIsAnsweredByTheHost) {
  keepalive_ms = 5000;
  std::string dir = pt::temp_dir();
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string data = contents(500);
  std::string file = pt::write_temp_file("next.bin", data);
  std::string replaced = dir + "/replaced";
  for (bool on_pool : {false, true}) {
    for (const NotAFileCase& c : kNotAFile) {
      std::string name = c.name;
      SCOPED_TRACE(name + " " + c.method + (on_pool ? " opened by the job" : " opened on the loop"));
      std::string path = name == "missing"     ? dir + "/missing"
                         : name == "directory" ? dir
                         : name == "fifo"      ? fifo
                         : name == "replaced"  ? replaced
                                               : name;
      pt::RawClient client(server_->port());
      if (name == "replaced") {
        // Served once as a file, so that its descriptor is cached, then a directory by that name.
        rmdir(replaced.c_str());
        ASSERT_TRUE(put_file(replaced, "cached"));
        pool_open = false;
        int32_t id = send_request(&client, get());
        ASSERT_EQ(http_file_send_start(g_server, id, replaced.c_str(), nullptr, nullptr), 0);
        EXPECT_EQ(pt::body_of(client.read_response()), "cached");
        ASSERT_EQ(unlink(replaced.c_str()), 0);
        ASSERT_EQ(mkdir(replaced.c_str(), 0700), 0);
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        ends.clear();
        placeholder_ends.clear();
        reads.clear();
      }
      pool_open = on_pool;
      answer_inside = c.answer_inside;
      inside_result = 99;
      int32_t id = send_request(&client, std::string(c.method) + " /f HTTP/1.1\r\nHost: a\r\n\r\n");
      EXPECT_EQ(http_file_send_start(g_server, id, path.c_str(), answer_not_found, nullptr), 0);
      ASSERT_TRUE(wait_ends(1));
      if (c.answer_inside) {
        EXPECT_EQ(inside_result.load(), 0);
      } else {
        EXPECT_EQ(client.recv_some(100), "");  // nothing written, the connection waits
        EXPECT_EQ(http_response_status(g_server, id, 404, "Not Found", nullptr, nullptr, nullptr), 0);
      }
      std::string answer = client.read_response();
      EXPECT_EQ(pt::status_line(answer), "HTTP/1.1 404 Not Found") << answer;
      EXPECT_EQ(pt::body_of(answer), "");
      EXPECT_EQ(ends_copy(), (std::vector<std::pair<int32_t, int>>{{id, -1}}));
      EXPECT_EQ(placeholders_copy(), std::vector<bool>{false});
      EXPECT_TRUE(reads_copy().empty());

      pool_open = false;
      int32_t next = send_request(&client, get());
      EXPECT_EQ(next, id + 1);
      ASSERT_EQ(http_file_send_start(g_server, next, file.c_str(), record_end, nullptr), 0);
      EXPECT_EQ(client.read_response(), file_head(200, 500) + data);
      ASSERT_TRUE(wait_ends(2));
      EXPECT_EQ(ends_copy()[1], std::make_pair(next, 0));
    }
  }
}

// A suffix range asks for the last N bytes (all of them when the file is shorter), with or
// without validators, which read the Range header themselves; "bytes=-0" asks for nothing and
// gets the whole file.
struct SuffixCase {
  const char* name;
  size_t size;
  const char* range;
  int status;
  int64_t first, last;  // body bytes sent
};

const SuffixCase kSuffixes[] = {
    {"tail", 10000, "bytes=-3000", 206, 7000, 9999},
    {"last_byte", 10000, "bytes=-1", 206, 9999, 9999},
    {"exactly_the_size", 10000, "bytes=-10000", 206, 0, 9999},
    {"longer_than_the_file", 10000, "bytes=-20000", 206, 0, 9999},
    {"past_64_bits", 10000, "bytes=-99999999999999999999999", 206, 0, 9999},
    {"one_byte_file", 1, "bytes=-5", 206, 0, 0},
    {"empty_file", 0, "bytes=-5", 200, 0, -1},
    {"zero", 10000, "bytes=-0", 200, 0, 9999},
    {"start_not_suffix", 10000, "bytes=3000-", 206, 3000, 9999},
    // Two Range lines: the last one is read, its suffix included (or its absence).
    {"suffix_last_of_two", 10000, "bytes=0-9\r\nRange: bytes=-3000", 206, 7000, 9999},
    {"start_last_of_two", 10000, "bytes=-3000\r\nRange: bytes=100-199", 206, 100, 199},
};

// The value of a header line of a head, or "" (and *found false).
std::string head_value(const std::string& head, const std::string& name, bool* found) {
  size_t at = head.find("\r\n" + name + ": ");
  *found = at != std::string::npos;
  if (!*found) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

TEST_F(FileSend, SuffixRanges) {
  for (bool validators : {false, true}) {
    uint32_t on = validators;
    server_->on_loop([&] { http_set_opt(HTTP_OPT_LEVEL_SERVER, g_server, HTTP_OPT_FILE_VALIDATORS, &on, 4); });
    for (const SuffixCase& c : kSuffixes) {
      SCOPED_TRACE(std::string(c.name) + (validators ? " with validators" : ""));
      std::string data = contents(c.size);
      std::string path = pt::write_temp_file(std::string(c.name) + ".bin", data);
      pt::RawClient client(server_->port());
      int32_t id = send_request(&client, get(std::string("Range: ") + c.range + "\r\n"));
      ASSERT_EQ(http_file_send_start(g_server, id, path.c_str(), record_end, nullptr), 0);
      std::string seen;
      EXPECT_TRUE(client.wait_closed(3000, &seen));
      std::string head = pt::head_of(seen);
      EXPECT_EQ(pt::status_line(seen),
                c.status == 206 ? "HTTP/1.1 206 The server has fulfilled the partial GET request for the resource"
                                : "HTTP/1.1 200 OK");
      bool found = false;
      std::string content_range = head_value(head, "Content-Range", &found);
      if (c.status == 206) {
        EXPECT_EQ(content_range,
                  "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(c.size));
      } else {
        EXPECT_FALSE(found) << content_range;
      }
      size_t len = static_cast<size_t>(c.last - c.first + 1);
      EXPECT_EQ(head_value(head, "Content-Length", &found), std::to_string(len));
      EXPECT_TRUE(pt::body_of(seen) == data.substr(static_cast<size_t>(c.first), len))
          << pt::body_of(seen).size() << " bytes";
    }
  }
}

}  // namespace

/*
 * Runs portico servers on loopback ports and lets a test talk to them through blocking sockets
 * with deadlines. on_test_ports makes a server on a free port; LoopServer then runs it on its own
 * thread, where requests reach the test's handler through forward_request. The test writes and
 * reads through RawClient, and touches server state by passing functions to on_loop. Captured log
 * lines, the next port offset and the current handler are shared by the whole process, each behind
 * its own mutex. One LoopServer must be stopped or joined before the next one replaces the
 * handler.
 */
#include "support/harness.h"

#include <stdio.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "http/http_server.h"
#include "support/net.h"

namespace pt {

// ---- log capture -------------------------------------------------------------------------
namespace {
std::mutex log_mutex;
std::vector<LogLine>* captured = new std::vector<LogLine>();  // never freed: hooks may run late

void capture_hook(int32_t level, const char* msg) {
  // The variable is read once, at the first log line, so setting it later has no effect.
  static const bool echo = getenv("PORTICO_TEST_LOG") != nullptr;  // echo the log while debugging
  if (echo) fprintf(stderr, "[log %d] %s\n", level, msg);
  std::lock_guard<std::mutex> lock(log_mutex);
  // The text is copied into the stored line, so msg need not outlive the call.
  captured->push_back(LogLine{level, msg});
}
}  // namespace

void log_capture_start() {
  std::lock_guard<std::mutex> lock(log_mutex);
  captured->clear();
  http_hook_log(capture_hook);
}

// Hands out a copy made under the lock, so that the caller can walk it while the loop thread goes
// on logging.
std::vector<LogLine> log_lines() {
  std::lock_guard<std::mutex> lock(log_mutex);
  return *captured;
}

int log_count(const std::string& text, int32_t level) {
  std::lock_guard<std::mutex> lock(log_mutex);
  int n = 0;
  for (const LogLine& l : *captured) {
    if (l.text == text && (level < 0 || l.level == level)) ++n;
  }
  return n;
}

int log_count_prefix(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(log_mutex);
  int n = 0;
  for (const LogLine& l : *captured) {
    // A line shorter than prefix compares unequal, and an empty prefix counts every line.
    if (l.text.compare(0, prefix.size(), prefix) == 0) ++n;
  }
  return n;
}

// Lines captured before the call count too, so a test waiting for a message that may already have
// come should call log_capture_start first. Each poll takes and releases log_mutex, which lets the
// hook add lines in between.
bool log_wait(const std::string& text, int timeout_ms, bool prefix) {
  return wait_until([&] { return prefix ? log_count_prefix(text) > 0 : log_count(text) > 0; }, timeout_ms);
}

bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The predicate is tested ahead of the clock, so it runs at least once even with a time-out of
    // 0, and once more after the last sleep.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// ---- ports ---------------------------------------------------------------------------------
namespace {
constexpr unsigned kDefaultPortBase = 20000;
constexpr unsigned kTestPortSpan = 10000;
constexpr unsigned kScriptPortSpan = 1000;  // scripts/ports.sh: blocks above the test ports

unsigned read_port_base() {
  const char* text = getenv("PORTICO_TEST_PORT_BASE");
  if (!text || !*text) return kDefaultPortBase;
  char* end = nullptr;
  unsigned long value = strtoul(text, &end, 10);
  // Trailing text, as in 20000x, leaves end short of the terminator and is refused. The upper
  // bound keeps both blocks within 16-bit ports: at base 54535 the tests use 54535 to 64534 and
  // the scripts 64535 to 65534.
  if (*end != '\0' || value < 1024 || value > 65535 - kTestPortSpan - kScriptPortSpan) {
    fprintf(stderr, "PORTICO_TEST_PORT_BASE=%s: give a port from 1024 to %u\n", text,
            65535 - kTestPortSpan - kScriptPortSpan);
    exit(2);
  }
  return static_cast<unsigned>(value);
}

std::mutex port_mutex;
// Counted from the base, not a port number; it stays within 0 to kTestPortSpan - 1.
unsigned next_port_offset = 0;  // where the next server of this process starts looking
}  // namespace

uint16_t test_port_base() {
  // Read on first use and then fixed for the life of the process; a bad setting ends the program
  // at that point.
  static const unsigned base = read_port_base();
  return static_cast<uint16_t>(base);
}

uint16_t test_port_last() { return static_cast<uint16_t>(test_port_base() + kTestPortSpan - 1); }

http_server* on_test_ports(const std::function<http_server*(uint16_t first, uint16_t last, uint16_t* port)>& make) {
  const unsigned base = test_port_base();
  unsigned offset;
  {
    // The lock covers only reading the offset and storing the new one, not make itself, so two
    // threads may start their search at the same port.
    std::lock_guard<std::mutex> lock(port_mutex);
    offset = next_port_offset;
  }
  uint16_t port = 0;
  http_server* server = make(static_cast<uint16_t>(base + offset), test_port_last(), &port);
  // Everything above was taken: the ports below the start, where earlier servers were.
  if (!server && offset > 0)
    server = make(static_cast<uint16_t>(base), static_cast<uint16_t>(base + offset - 1), &port);
  // With port still 0 the subtraction below would wrap around, so the offset then stays as it was.
  if (server && port >= base) {
    std::lock_guard<std::mutex> lock(port_mutex);
    // With base 20000, a server on 20007 gives 8, so the next search starts at 20008; a server on
    // 29999 gives 10000 % 10000 = 0 and the search starts over at the base.
    next_port_offset = (port - base + 1) % kTestPortSpan;
  }
  // PORTICO_TEST_LOOPS=n runs every server the harness makes on n loops (the tests that do not
  // depend on one loop pass either way).
  if (const char* loops_text = getenv("PORTICO_TEST_LOOPS"); server && loops_text) {
    // Set before the server is returned, hence before LoopServer runs it. Text that does not start
    // with a number yields 0.
    uint32_t loops = static_cast<uint32_t>(strtoul(loops_text, nullptr, 10));
    http_set_opt(HTTP_OPT_LEVEL_SERVER, server, HTTP_OPT_LOOPS, &loops, sizeof loops);
  }
  return server;
}

uint16_t listen_on_test_ports(uv_tcp_t* listener, int backlog, uv_connection_cb on_connection) {
  const unsigned base = test_port_base();
  unsigned offset;
  {
    std::lock_guard<std::mutex> lock(port_mutex);
    offset = next_port_offset;
  }
  uv_loop_t* loop = listener->loop;
  // Kept aside so that the caller's pointer is on whichever incarnation of the handle ends up
  // listening.
  void* data = listener->data;
  for (unsigned tried = 0; tried < kTestPortSpan; ++tried) {
    // Visits each port of the range once, wrapping at its end: from offset 9998 the order is 9998,
    // 9999, 0, 1 and so on.
    unsigned at = (offset + tried) % kTestPortSpan;
    uint16_t port = static_cast<uint16_t>(base + at);
    struct sockaddr_in addr;
    uv_ip4_addr("127.0.0.1", port, &addr);
    if (uv_tcp_bind(listener, reinterpret_cast<sockaddr*>(&addr), 0) == 0 &&
        uv_listen(reinterpret_cast<uv_stream_t*>(listener), backlog, on_connection) == 0) {
      std::lock_guard<std::mutex> lock(port_mutex);
      next_port_offset = (at + 1) % kTestPortSpan;
      return port;
    }
    // A taken port may show only at the listen, on a handle that cannot be bound again: a fresh
    // one takes its place (the loop has nothing else to run yet).
    uv_close(reinterpret_cast<uv_handle_t*>(listener), nullptr);
    // libuv finishes a close during a loop iteration, and the handle's memory must not be
    // initialised again before that.
    uv_run(loop, UV_RUN_NOWAIT);
    if (uv_tcp_init(loop, listener) != 0) return 0;
    listener->data = data;
  }
  // All ports were tried. The listener is by now a newly initialised, unbound handle that the
  // caller still has to close.
  return 0;
}

http_server* loopback_http_server(int32_t backlog) {
  return on_test_ports([backlog](uint16_t first, uint16_t last, uint16_t* port) {
    return http_server_init("127.0.0.1", first, last, backlog, port);
  });
}

// ---- server --------------------------------------------------------------------------------
namespace {
// The port of a socket address of either family.
uint16_t port_of(const struct sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}
}  // namespace

uint16_t bound_port(http_server* server) {
  // Room for either family: Windows refuses a buffer shorter than the address.
  struct sockaddr_storage addr;
  int len = sizeof addr;
  memset(&addr, 0, sizeof addr);
  if (uv_tcp_getsockname(&server->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return port_of(addr);
}

namespace {
std::mutex handler_mutex;
LoopServer::Handler* current_handler = nullptr;

int forward_request(http_request* request) {
  // The pointer is copied under the lock but called outside it, so that a long-running handler
  // does not hold handler_mutex.
  LoopServer::Handler* h;
  {
    std::lock_guard<std::mutex> lock(handler_mutex);
    h = current_handler;
  }
  // A LoopServer made with a null handler stores an empty function, and calling that would throw;
  // such requests get 0 instead.
  if (!h || !*h) return 0;
  return (*h)(request);
}
}  // namespace

LoopServer::LoopServer(Handler handler) {
  server_ = loopback_http_server(128);
  if (server_) port_ = bound_port(server_);
  start(std::move(handler));
}

LoopServer::LoopServer(http_server* server, Handler handler) : server_(server) {
  if (server_) port_ = bound_port(server_);
  start(std::move(handler));
}

void LoopServer::start(Handler handler) {
  // Without a server no thread starts: port() stays 0, running() is false, on_loop does nothing,
  // and stop returns the initial result 0.
  if (!server_) return;
  {
    std::lock_guard<std::mutex> lock(handler_mutex);
    // The previous server's loop must have ended by now, since forward_request may otherwise still
    // be inside the function deleted here.
    delete current_handler;
    current_handler = new Handler(std::move(handler));
  }
  http_server* s = server_;
  // The thread writes its result straight into this object, which therefore has to outlive it; the
  // destructor sees to that by joining through stop.
  int32_t* result = &run_result_;
  thread_ = new std::thread([s, result] { *result = http_server_run(s, forward_request); });
  thread_started_ = true;
  // The loop thread is recorded at the start of http_server_run; wait for it so that callers can
  // tell loop-thread from other-thread calls deterministically.
  wait_until([s] { return __atomic_load_n(&s->calls.loop_thread_set, __ATOMIC_ACQUIRE); }, 3000);
}

int32_t LoopServer::set_server_option(int32_t option, uint32_t value) {
  // Stays -99 when the lambda did not run, for example because the loop was already joined, which
  // tells that case from a result of http_set_opt.
  int32_t r = -99;
  on_loop([&] { r = http_set_opt(HTTP_OPT_LEVEL_SERVER, server_, option, &value, sizeof value); });
  return r;
}

uint32_t LoopServer::client_count() {
  // A count of 0 is also what the caller gets when the loop is not running.
  uint32_t count = 0;
  int32_t len = sizeof count;
  on_loop([&] { http_get_opt(HTTP_OPT_LEVEL_SERVER, server_, HTTP_OPT_CLIENT_COUNT, &count, &len); });
  return count;
}

void LoopServer::on_loop(const std::function<void()>& fn) {
  if (!running()) return;
  struct call {
    const std::function<void()>* fn;
    std::atomic<bool> done{false};
  } c;
  c.fn = &fn;
  // Captures nothing, so it converts to the plain function pointer http_async_call takes; the
  // function and the flag travel through arg.
  auto run = [](void* arg) {
    call* c = static_cast<call*>(arg);
    (*c->fn)();
    // Stored only after fn has returned, so a caller that sees done also sees everything fn wrote.
    c->done.store(true);
  };
  if (http_async_call(server_, run, &c) != 0) return;
  wait_until([&] { return c.done.load(); }, 5000);
}

int32_t LoopServer::stop() {
  // A second call, or the destructor after an explicit stop, only returns the stored result and
  // leaves the freed server alone.
  if (!thread_started_ || joined_) return run_result_;
  http_server_stop(server_);
  return join();
}

int32_t LoopServer::join() {
  if (!thread_started_ || joined_) return run_result_;
  std::thread* t = static_cast<std::thread*>(thread_);
  t->join();
  // run_result_ may be read only after the join, which orders it behind the thread's write. The
  // server is freed when its run returns, so the pointer is dropped as well.
  delete t;
  thread_ = nullptr;
  joined_ = true;
  server_ = nullptr;
  return run_result_;
}

LoopServer::~LoopServer() { stop(); }

// ---- raw client ----------------------------------------------------------------------------
RawClient::RawClient(uint16_t port, int receive_buffer) {
  fd_ = net_socket();
  // Any failure in a constructor leaves fd_ at -1. connected() and send are then false, the reads
  // return empty strings, and wait_closed reports true.
  if (fd_ < 0) return;
  if (receive_buffer > 0) net_setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  net_send_timeout(fd_, 3000);
  int one = 1;
  // Switches off Nagle's algorithm, so a small write does not wait for the peer to acknowledge the
  // one before it. Tests that send a request in pieces depend on this for their timing.
  net_setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    net_close(fd_);
    fd_ = -1;
  }
}

RawClient::RawClient(const std::string& address, uint16_t port) {
  struct sockaddr_storage addr;
  int len = socket_address(address, port, &addr);
  if (len == 0) return;
  // The literal decides the family, so the socket is opened only after the address was parsed.
  fd_ = net_socket_of(addr.ss_family);
  if (fd_ < 0) return;
  net_send_timeout(fd_, 3000);
  int one = 1;
  net_setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    net_close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() { close(); }

bool RawClient::send(const std::string& bytes) {
  if (fd_ < 0) return false;
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test program. The kernel may take only part of the bytes, hence the loop;
    // after a false result some of them may already have gone out.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

namespace {
// Waits for input until the deadline; false on time-out.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  // The deadline is a fixed point in time, so several reads share one budget. The cast drops
  // fractions, so less than a millisecond left counts as time up.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  return net_wait_readable(fd, static_cast<int>(left.count())) > 0;
}

// One read: >0 bytes, 0 on EOF, -1 on error or time-out.
ssize_t read_once(int fd, char* buf, size_t len, std::chrono::steady_clock::time_point deadline) {
  if (!wait_readable(fd, deadline)) return -1;
  return ::recv(fd, buf, len, 0);
}
}  // namespace

std::string RawClient::recv_some(int timeout_ms, size_t max) {
  std::string out;
  out.swap(stash_);
  // With 10 stashed bytes and max 4, the caller gets 4, the other 6 stay for the next read, and
  // the socket is not touched.
  if (out.size() > max) {
    stash_ = out.substr(max);
    out.resize(max);
  }
  if (fd_ < 0) return out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  // Nothing but max, EOF or an error ends this early, so on an open, quiet connection the call
  // takes the whole of timeout_ms.
  while (out.size() < max) {
    ssize_t n = read_once(fd_, buf, std::min(sizeof buf, max - out.size()), deadline);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string RawClient::recv_until(const std::string& marker, int timeout_ms) {
  std::string out;
  out.swap(stash_);
  if (fd_ < 0) return out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  // The whole text is searched after each read because the marker may be split between two of
  // them. Bytes that came in behind the marker are returned too, not stashed. On time-out the
  // marker is missing from the result, which the caller has to check.
  while (out.find(marker) == std::string::npos) {
    ssize_t n = read_once(fd_, buf, sizeof buf, deadline);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string RawClient::recv_exact(size_t want, int timeout_ms) {
  std::string out;
  out.swap(stash_);
  if (out.size() > want) {
    stash_ = out.substr(want);
    out.resize(want);
  }
  if (fd_ < 0) return out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  while (out.size() < want) {
    // Asks for no more than is still wanted, so later bytes stay in the socket and need no stash.
    ssize_t n = read_once(fd_, buf, std::min(sizeof buf, want - out.size()), deadline);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string RawClient::read_response(int timeout_ms) {
  auto start = std::chrono::steady_clock::now();
  std::string head = recv_until("\r\n\r\n", timeout_ms);
  size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return head;
  // If the first reads bring a head with Content-Length 5 and then 13 bytes, 5 are the body and 8
  // go to stash_. If they bring only 2 body bytes, recv_exact fetches the other 3.
  std::string rest = head.substr(end + 4);
  head.resize(end + 4);
  size_t length = 0;
  // Content-Length, case-insensitively.
  std::string lower = head;
  for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  // Lowercasing keeps every offset, so a position found here is valid in head. The leading CRLF
  // ties the match to the start of a line, which keeps out a name that merely ends in
  // content-length. Without the header the length stays 0 and whatever follows the head is
  // stashed.
  size_t at = lower.find("\r\ncontent-length:");
  // 17 is the length of the search text, CRLF and colon included; strtoull skips the blank after
  // it.
  if (at != std::string::npos) length = strtoull(head.c_str() + at + 17, nullptr, 10);
  // Bytes beyond this response (the start of a pipelined next one) wait for the next read.
  if (rest.size() > length) {
    stash_ = rest.substr(length);
    rest.resize(length);
  }
  if (rest.size() < length) {
    // Time spent on the head is taken off, so head and body together share timeout_ms.
    auto used = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    int left = timeout_ms - static_cast<int>(used.count());
    rest += recv_exact(length - rest.size(), left > 0 ? left : 1);
  }
  return head + rest;
}

bool RawClient::wait_closed(int timeout_ms, std::string* seen) {
  // Stashed bytes came before anything still in the socket, so they go into *seen first.
  if (seen) seen->append(stash_);
  stash_.clear();
  if (fd_ < 0) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    if (!wait_readable(fd_, deadline)) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) {
      int err = net_errno();
      // A reset counts as closed; any other error does not. Our own descriptor stays open either
      // way.
      return err == ECONNRESET || err == EPIPE;
    }
    if (seen) seen->append(buf, static_cast<size_t>(n));
  }
}

// May be called repeatedly, as the destructor does after an explicit close. stash_ is kept, so
// bytes already read can still be fetched.
void RawClient::close() {
  if (fd_ >= 0) net_close(fd_);
  fd_ = -1;
}

void RawClient::reset() {
  if (fd_ < 0) return;
  // The linger setting works only at the moment of closing, so it has to come before close().
  net_linger_reset(fd_);
  close();
}

uint16_t RawClient::local_port() const {
  struct sockaddr_storage addr;
  socklen_t len = sizeof addr;
  memset(&addr, 0, sizeof addr);
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return port_of(addr);
}

int socket_address(const std::string& address, uint16_t port, struct sockaddr_storage* addr) {
  memset(addr, 0, sizeof *addr);
  // The call that accepts the text also fills in the family, and the length returned is the one
  // connect and bind expect for it.
  if (uv_ip4_addr(address.c_str(), port, reinterpret_cast<sockaddr_in*>(addr)) == 0)
    return static_cast<int>(sizeof(sockaddr_in));
  if (uv_ip6_addr(address.c_str(), port, reinterpret_cast<sockaddr_in6*>(addr)) == 0)
    return static_cast<int>(sizeof(sockaddr_in6));
  return 0;
}

bool ipv6_loopback_available() {
  static const bool available = [] {
    struct sockaddr_storage addr;
    // Port 0 lets the system choose. A host may hand out IPv6 sockets and still lack ::1, so only
    // the bind settles the question; the answer is kept for the whole process.
    int len = socket_address("::1", 0, &addr);
    int fd = net_socket_of(AF_INET6);
    if (fd < 0) return false;
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    net_close(fd);
    return bound;
  }();
  return available;
}

std::string body_of(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  // The two helpers differ when the blank line never came: this one returns nothing, while head_of
  // returns the whole text.
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

std::string head_of(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? response : response.substr(0, end + 4);
}

int32_t send_request(RawClient& client, const std::string& bytes, const std::atomic<int32_t>& last_id) {
  // Taken before the send, because the handler may run and change last_id before send even
  // returns.
  int32_t before = last_id;
  if (!client.send(bytes)) return 0;
  if (!wait_until([&] { return last_id != before; })) return 0;
  return last_id;
}

std::string status_line(const std::string& response) {
  size_t end = response.find("\r\n");
  return end == std::string::npos ? std::string() : response.substr(0, end);
}

int32_t set_keepalive(http_request* request, int32_t ms) {
  return http_set_opt(HTTP_OPT_LEVEL_CLIENT, request->client, HTTP_OPT_KEEPALIVE_MS, &ms, sizeof ms);
}

http_server* https_loopback_server(const std::string& cert_pem, const std::string& key_pem, int32_t backlog) {
  // Capturing by reference is enough, since on_test_ports calls this only before it returns.
  return on_test_ports([&](uint16_t first, uint16_t last, uint16_t* port) {
    return https_server_init("127.0.0.1", first, last, backlog, cert_pem.c_str(),
                             static_cast<int32_t>(cert_pem.size()), key_pem.c_str(),
                             static_cast<int32_t>(key_pem.size()), port);
  });
}

// ---- files ---------------------------------------------------------------------------------
int open_fd_count() {
#if defined(_WIN32)
  return -1;  // no /proc: callers skip their descriptor checks
#else
  // The listing includes the descriptor opendir itself holds: with 0, 1 and 2 open there are four
  // entries, and the result is 3.
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory stream itself
#endif
}

namespace {
// A plain pointer has no destructor to run at exit, so the path is still there when
// remove_temp_root is called.
std::string* temp_root = nullptr;
void remove_temp_root() {
  if (!temp_root) return;
#if defined(_WIN32)
  std::string cmd = "rmdir /s /q \"" + *temp_root + "\"";
#else
  std::string cmd = "rm -rf '" + *temp_root + "'";
#endif
  // A failed removal is ignored: the folder stays behind and the program's exit status does not
  // change.
  if (system(cmd.c_str()) != 0) {
  }
}
}  // namespace

namespace {
#if defined(_WIN32)
// A fresh folder in the user's temporary folder, with forward slashes.
char* make_temp_folder(char* out, size_t size) {
  char base[MAX_PATH];
  DWORD n = GetTempPathA(sizeof base, base);
  // When the buffer is too small, GetTempPathA returns the size it needs, so a large n is a
  // failure as well.
  if (n == 0 || n >= sizeof base) return nullptr;
  for (int attempt = 0; attempt < 100; ++attempt) {
    snprintf(out, size, "%sportico-test-%lu-%d", base, GetCurrentProcessId(), rand());
    for (char* c = out; *c; ++c)
      if (*c == '\\') *c = '/';
    // Creation fails if the name exists, so success means the folder is new; otherwise another
    // number is tried.
    if (CreateDirectoryA(out, nullptr)) return out;
  }
  return nullptr;
}
#define mkdir(path, mode) _mkdir(path)  // no permission bits on Windows
// Lets write_temp_file use one set of flags everywhere. O_BINARY keeps Windows from turning \n
// into \r\n, so files hold exactly the given bytes.
#define O_CLOEXEC O_BINARY
#endif
}  // namespace

std::string temp_dir() {
#if defined(_WIN32)
  char tmpl[MAX_PATH + 64];
  char* made = make_temp_folder(tmpl, sizeof tmpl);
#else
  char tmpl[] = "/tmp/portico-test-XXXXXX";
  char* made = mkdtemp(tmpl);
#endif
  // This path is not recorded in temp_root, so the shared folder is never the target of the
  // removal at exit.
  if (!made) return "/tmp";
  if (!temp_root) {
    temp_root = new std::string(made);
    atexit(remove_temp_root);
    return *temp_root;
  }
  // Further folders live inside the first, so one removal cleans all.
  std::string sub = *temp_root + "/" + std::to_string(rand());
  mkdir(sub.c_str(), 0700);
  // The folder made at the top is still empty and not needed once a root exists.
  rmdir(made);
  return sub;
}

std::string pseudo_random_bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // The top byte is used because the low bits of such a generator repeat after short cycles.
    // Seed 1 gives x = 1103527590, whose top byte is 65, so the first byte is 'A'.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

std::string write_temp_file(const std::string& name, const std::string& contents) {
  // All calls share one folder, so writing the same name again replaces the earlier contents.
  static std::string dir = temp_dir();
  std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The path comes back even on failure; the caller notices when it opens the file.
  if (fd < 0) return path;
  size_t off = 0;
  while (off < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}

std::string run_command(const std::string& cmd, int* status) {
#if defined(_WIN32)
  (void)cmd;
  if (status) *status = -1;
  return std::string();
#else
  // timeout takes a program as its argument, so cmd has to begin with one and not with shell
  // syntax. Only standard output is collected.
  FILE* p = popen(("timeout 20 " + cmd).c_str(), "r");
  std::string out;
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // When the limit strikes, timeout itself exits normally with 124, so that is the status seen,
  // not -1.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
#endif
}

}  // namespace pt

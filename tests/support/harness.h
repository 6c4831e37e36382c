// Loopback test harness: a server on 127.0.0.1 run on its own thread, raw socket clients with
// time-outs, and a capture of the library's log through http_hook_log.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "portico.h"

namespace pt {

// ---- log capture -------------------------------------------------------------------------
struct LogLine {
  int32_t level;
  std::string text;
};
// Installs the capturing hook (idempotent) and forgets earlier lines.
void log_capture_start();
std::vector<LogLine> log_lines();
// Number of captured lines equal to text (level < 0: any level).
int log_count(const std::string& text, int32_t level = -1);
// Number of captured lines that begin with prefix.
int log_count_prefix(const std::string& prefix);
// Waits until a line equal to text (or beginning with it when prefix is true) was captured.
bool log_wait(const std::string& text, int timeout_ms = 3000, bool prefix = false);

// ---- waiting -----------------------------------------------------------------------------
// Polls pred every millisecond until it holds or the time is up.
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 3000);

// What callbacks on the loop thread hand to the test's thread, in the order they came.
template <class T>
class Collected {
 public:
  void add(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(value));
    changed_.notify_all();
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }
  T at(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.at(i);
  }
  std::vector<T> copy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
  }
  // Waits until at least n items came.
  bool wait_size(size_t n, int timeout_ms = 3000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return items_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> items_;
};

// ---- ports ---------------------------------------------------------------------------------
// Test servers listen on ports taken from one setting, PORTICO_TEST_PORT_BASE (default 20000):
// the first free port of base .. base+9999, so that the suite runs beside other servers and
// test programs run side by side (ctest -j) without fighting.  Ports from base+10000 on belong
// to the scripts (scripts/ports.sh).  A base outside 1024..54535 ends the program with a message.
uint16_t test_port_base();
uint16_t test_port_last();  // base + 9999
// Creates a server with make(first, last, &port) on the test ports; with PORTICO_TEST_LOOPS=n
// set, it runs on n loops (HTTP_OPT_LOOPS).  Each process walks on
// through the range (the next server starts above the last one's port, wrapping at the end), so
// that a port is not taken again while connections of an earlier server may linger on it.
http_server* on_test_ports(const std::function<http_server*(uint16_t first, uint16_t last, uint16_t* port)>& make);
// Binds an initialised, unbound TCP handle to 127.0.0.1 on the first free test port and starts
// listening on it; the port, or 0 when none could be had.  Call it before the handle's loop
// runs: a handle refused a port is closed and made anew on that loop.
uint16_t listen_on_test_ports(uv_tcp_t* listener, int backlog, uv_connection_cb on_connection);
// A plain HTTP server on 127.0.0.1 on the test ports (null when none could be made).
http_server* loopback_http_server(int32_t backlog = 128);

// ---- server --------------------------------------------------------------------------------
// The port a server actually listens on (also when it was created with port 0).
uint16_t bound_port(http_server* server);

// Runs a server's loop on a thread of its own; the destructor stops it and joins.  The request
// callback forwards to `handler` (one LoopServer at a time per process).
class LoopServer {
 public:
  using Handler = std::function<int(http_request*)>;
  // Plain HTTP on 127.0.0.1 on the test ports (loopback_http_server).
  explicit LoopServer(Handler handler = nullptr);
  // Takes an already created server (e.g. HTTPS).
  LoopServer(http_server* server, Handler handler);
  ~LoopServer();
  LoopServer(const LoopServer&) = delete;
  LoopServer& operator=(const LoopServer&) = delete;

  http_server* server() const { return server_; }
  uint16_t port() const { return port_; }
  // Runs fn on the loop thread (through http_async_call) and waits for it.
  void on_loop(const std::function<void()>& fn);
  // Sets a level-0 uint32 option on the loop thread (later connections get a limit);
  // http_set_opt's result.
  int32_t set_server_option(int32_t option, uint32_t value);
  // The server's connected clients (HTTP_OPT_CLIENT_COUNT), read on the loop thread.
  uint32_t client_count();
  // Stops the server and joins the loop thread; returns http_server_run's result.
  int32_t stop();
  // Joins a loop whose server was stopped some other way (the server is freed when run returns).
  int32_t join();
  bool running() const { return thread_started_ && !joined_; }

 private:
  void start(Handler handler);
  http_server* server_ = nullptr;
  uint16_t port_ = 0;
  bool thread_started_ = false;
  bool joined_ = false;
  int32_t run_result_ = 0;
  void* thread_ = nullptr;
};

// ---- raw client ----------------------------------------------------------------------------
class RawClient {
 public:
  // Connects to 127.0.0.1:port (blocking, bounded); a receive_buffer > 0 is set before the
  // connect, so that the window the peer sees is small from the start.
  explicit RawClient(uint16_t port, int receive_buffer = 0);
  // Connects to an IPv4 or IPv6 literal ("::1") and port the same way.
  RawClient(const std::string& address, uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(const std::string& bytes);
  // Reads whatever arrives within timeout_ms, until EOF, or until max bytes.
  std::string recv_some(int timeout_ms = 1000, size_t max = 1 << 20);
  // Reads until marker has been seen (returns everything read, marker included) or time is up.
  std::string recv_until(const std::string& marker, int timeout_ms = 3000);
  // Reads exactly n bytes (fewer on EOF or time-out).
  std::string recv_exact(size_t n, int timeout_ms = 3000);
  // Reads one response: the head and as many body bytes as its Content-Length says; what came
  // after it is kept for the next read.
  std::string read_response(int timeout_ms = 3000);
  // True when the peer closed (EOF or reset) within timeout_ms; bytes read meanwhile are dropped
  // into *seen when given.
  bool wait_closed(int timeout_ms = 3000, std::string* seen = nullptr);
  void close();  // orderly close (FIN)
  void reset();  // abortive close (RST)
  uint16_t local_port() const;

 private:
  int fd_ = -1;
  // Bytes read_response took from the socket beyond its response (the start of a pipelined next
  // one): every read returns them first.
  std::string stash_;
};

// Sends one request and waits until the handler took it, seen as a change of last_id (which
// the handler sets to the request's id); returns that id, or 0 when the send failed or the
// handler did not run in time (ids start at 1).
int32_t send_request(RawClient& client, const std::string& bytes, const std::atomic<int32_t>& last_id);

// Body of a response returned by read_response (everything after the first CRLFCRLF).
std::string body_of(const std::string& response);
// Head of a response (up to and including the first CRLFCRLF).
std::string head_of(const std::string& response);
// First line of a response without its CRLF ("" when no line ended).
std::string status_line(const std::string& response);

// Sets the keep-alive time-out of the request's connection; http_set_opt's result.
int32_t set_keepalive(http_request* request, int32_t ms);

// Fills *addr with an IPv4 or IPv6 literal and a port; its length, or 0 for other text.
int socket_address(const std::string& address, uint16_t port, struct sockaddr_storage* addr);
// True when a socket can be bound to the IPv6 loopback (::1) here; tests that need it skip
// with a message otherwise.
bool ipv6_loopback_available();

// An HTTPS server on 127.0.0.1 on the test ports (null when it could not be made).
http_server* https_loopback_server(const std::string& cert_pem, const std::string& key_pem, int32_t backlog = 16);

// Files and descriptors.
int open_fd_count();
std::string temp_dir();  // a fresh folder under /tmp, removed at exit
std::string write_temp_file(const std::string& name, const std::string& contents);
// n bytes that look random and are the same for the same seed (file contents whose every byte
// counts: a byte out of place or lost shows).
std::string pseudo_random_bytes(size_t n, uint32_t seed);
// Runs a shell command bounded by `timeout 20`; its standard output, and its exit status in
// *status (-1 when it did not exit normally; always -1 on Windows, which runs nothing).
std::string run_command(const std::string& cmd, int* status = nullptr);

}  // namespace pt

// Soak: one HTTP and one HTTPS server under hundreds of concurrent connections doing random mixes
// of complete keep-alive requests, pipelined requests, abrupt closes (RST and FIN) in every stage,
// slow readers of large files, oversized heads and garbage, while the host answers from the loop
// thread and from other threads and races http_stop_response against its own answers.  Then:
// every started response heard its end exactly once, no client is left, no descriptor is left, and
// both servers still answer.  A second case leaves thousands of connections idle and reports the
// memory each one costs.
//
// CI-sized by default.  Larger runs: PORTICO_SOAK_SECONDS (load time, default 6),
// PORTICO_SOAK_CLIENTS (client threads per server, default 128 HTTP / 96 HTTPS), PORTICO_SOAK_IDLE
// (idle connections, default 10000), PORTICO_SOAK_IDLE_TLS (idle TLS connections, default 1000,
// 200 in sanitizer builds).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/conn.h"
#include "http/http_server.h"
#include "portico.h"
#include "support/certs.h"
#include "support/harness.h"
#include "support/host_queue.h"
#include "support/tls_client.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SOAK_SANITIZED 1
#endif
#endif
#ifndef SOAK_SANITIZED
#define SOAK_SANITIZED 0
#endif

namespace {

using clock_type = std::chrono::steady_clock;

int env_int(const char* name, int fallback) {
  const char* v = getenv(name);
  return v && *v ? atoi(v) : fallback;
}

int32_t len_of(const std::string& s) { return static_cast<int32_t>(s.size()); }

long rss_kib() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long size = 0, resident = 0;
  if (fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
  fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Lists this process's descriptors (to tell what was left open).
void print_fds() {
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64], target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) continue;
    target[n] = '\0';
    fprintf(stderr, "  fd %d -> %s\n", fd, target);
  }
}

long peak_rss_kib() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Raises the descriptor limit as far as the hard limit allows; returns the soft limit then.
long raise_fd_limit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  return static_cast<long>(rl.rlim_cur);
}

// Body bytes: position-dependent, so that a piece out of place shows.
constexpr size_t kFileSize = 8 << 20;
const std::string& content() {
  static const std::string body = [] {
    std::string s(kFileSize, '\0');
    for (size_t i = 0; i < kFileSize; ++i)
      s[i] = "0123456789abcdefghijklmnopqrstuv"[(i ^ (i >> 5) ^ (i >> 11)) & 31];
    return s;
  }();
  return body;
}

// Stops, in this order, what a test started: the host's threads let go of the servers, then the
// servers stop.  Also on a failed assertion's early return.
template <class F>
struct at_exit {
  F f;
  ~at_exit() { f(); }
};
template <class F>
at_exit<F> make_at_exit(F f) {
  return at_exit<F>{f};
}

// ---- what the host started, and what it heard ---------------------------------------------------
enum token_kind { K_STATUS, K_STREAM, K_FILE, K_FILE_LOOP };

struct Token {
  int kind = K_STATUS;
  http_server* server = nullptr;
  int32_t id = 0;
  bool from_pool = false;
  int64_t total = 0;
  uv_buf_t piece{};
  http_response* own = nullptr;  // the host's record; stays the host's when the start fails
  std::atomic<int32_t> start_result{0};
  std::atomic<int> ends{0};
  std::atomic<int> result{-100};
};

struct HostStats {
  std::atomic<long> requests{0}, refused{0}, stops{0}, ends{0}, results[3] = {}, recv_ends{0}, recv_twice{0};
  std::atomic<long> bad_results{0};
};

struct Host {
  pt::HostQueue* pool = nullptr;  // host threads; a little jitter mixes the order of their calls
  std::string file_path;
  HostStats stats;
  std::mutex mu;
  std::deque<std::unique_ptr<Token>> tokens;
  std::set<std::pair<http_server*, int32_t>> recv_seen;  // (server, id) whose body end was told
  std::atomic<long> log_lines[4] = {};
};
Host* g_host = nullptr;

Token* new_token(int kind, http_server* server, int32_t id) {
  auto t = std::make_unique<Token>();
  t->kind = kind;
  t->server = server;
  t->id = id;
  std::lock_guard<std::mutex> lock(g_host->mu);
  g_host->tokens.push_back(std::move(t));
  return g_host->tokens.back().get();
}

int on_end(http_request* request, int result) {
  Token* t = static_cast<Token*>(request->user_data);
  ++g_host->stats.ends;
  if (result < -1 || result > 1)
    ++g_host->stats.bad_results;
  else
    ++g_host->stats.results[result + 1];
  if (!t) return 0;
  t->result = result;
  if (t->ends.fetch_add(1) == 0 && result == -1 && t->own) {
    free(t->own);
    t->own = nullptr;
  }
  return 0;
}

int continue_stream(http_request* request) {
  Token* t = static_cast<Token*>(request->user_data);
  int64_t pos = request->response->sent_pos;
  size_t n = static_cast<size_t>(std::min<int64_t>(t->total - pos, 60000));
  auto hand_over = [t, pos, n] {
    t->piece = uv_buf_init(const_cast<char*>(content().data()) + pos, static_cast<unsigned>(n));
    http_continue_write_buf(t->server, t->id, &t->piece);
  };
  if (t->from_pool)
    g_host->pool->post(hand_over);
  else
    hand_over();
  return 0;
}

void start_stream(http_server* server, int32_t id, int64_t total, bool from_pool) {
  Token* t = new_token(K_STREAM, server, id);
  t->total = std::min<int64_t>(total, static_cast<int64_t>(kFileSize));
  t->from_pool = from_pool;
  auto start = [t] {
    http_response* r = http_create_response(t->server, t->id);
    r->status_code = 200;
    r->reason = "OK";
    r->content_type = "application/octet-stream";
    r->content_length = t->total;
    t->own = r;
    http_start_write_response(t->server, t->id, r, continue_stream, on_end, t);
  };
  if (from_pool)
    g_host->pool->post(start);
  else
    start();
}

void answer_status(http_server* server, int32_t id, int32_t code, const char* reason, bool from_pool) {
  Token* t = new_token(K_STATUS, server, id);
  auto start = [t, code, reason] {
    t->start_result = http_response_status(t->server, t->id, code, reason, nullptr, on_end, t);
  };
  if (from_pool)
    g_host->pool->post(start);
  else
    start();
}

void answer_file(http_server* server, int32_t id, bool from_pool) {
  Token* t = new_token(from_pool ? K_FILE : K_FILE_LOOP, server, id);
  auto start = [t] {
    t->start_result = http_file_send_start(t->server, t->id, g_host->file_path.c_str(), on_end, t);
  };
  if (from_pool)
    g_host->pool->post(start);
  else
    start();
}

int on_body_data(http_request*, uv_buf_t*) { return 0; }

// False for the placeholder of a request that was gone when reception was to start.
bool note_body_end(http_request* request) {
  ++g_host->stats.recv_ends;
  if (request->id == 0 || !request->client) return false;
  std::lock_guard<std::mutex> lock(g_host->mu);
  if (!g_host->recv_seen.emplace(request->client->server, request->id).second) ++g_host->stats.recv_twice;
  return true;
}

// The body is in (or the peer went): the library answers (200 or 500).
int32_t on_body_end_library(http_request* request, int32_t) { return note_body_end(request) ? 1 : 0; }

// The body is in: the host answers from its own threads.
int32_t on_body_end_pool(http_request* request, int32_t status) {
  if (!note_body_end(request)) return 0;
  answer_status(request->client->server, request->id, status == 0 ? 201 : 500, status == 0 ? "Created" : "Failed",
                true);
  return 0;
}

// Targets: /<mode>/<n>?k=<keep-alive ms>.
int on_request(http_request* request) {
  ++g_host->stats.requests;
  http_server* server = request->client->server;
  int32_t id = request->id;
  std::string url = request->url ? request->url : "";
  int32_t keep = 0;
  size_t q = url.find("?k=");
  if (q != std::string::npos) {
    keep = atoi(url.c_str() + q + 3);
    url.resize(q);
  }
  if (keep != 0) http_set_opt(HTTP_OPT_LEVEL_CLIENT, request->client, HTTP_OPT_KEEPALIVE_MS, &keep, 4);
  std::string mode = url.size() > 1 ? url.substr(1, url.find('/', 1) - 1) : "";
  size_t slash = url.find('/', 1);
  int64_t n = slash == std::string::npos ? 0 : atoll(url.c_str() + slash + 1);

  if (mode == "s")
    answer_status(server, id, 200, "OK", false);
  else if (mode == "sx")
    answer_status(server, id, 200, "OK", true);
  else if (mode == "b")
    start_stream(server, id, n, false);
  else if (mode == "bx")
    start_stream(server, id, n, true);
  else if (mode == "f")
    answer_file(server, id, false);
  else if (mode == "fx")
    answer_file(server, id, true);
  else if (mode == "p")
    http_start_recv_buf(server, id, on_body_data, on_body_end_library, nullptr);
  else if (mode == "px") {
    g_host->pool->post([server, id] { http_start_recv_buf(server, id, on_body_data, on_body_end_pool, nullptr); });
  } else if (mode == "race") {
    // An answer and a stop from two threads, in no fixed order.
    start_stream(server, id, n, true);
    ++g_host->stats.stops;
    g_host->pool->post([server, id] { http_stop_response(server, id); });
  } else if (mode == "stop") {
    ++g_host->stats.stops;
    http_stop_response(server, id);
  } else if (mode == "refuse") {
    ++g_host->stats.refused;
    return 1;
  } else {
    answer_status(server, id, 404, "Not Found", false);
  }
  return 0;
}

// ---- servers on their own loop threads ------------------------------------------------------------
struct SoakServer {
  http_server* server = nullptr;
  uint16_t port = 0;
  bool tls = false;
  std::thread thread;

  bool start(bool with_tls, const pt::Pem* leaf, int32_t backlog = 1024) {
    tls = with_tls;
    server = pt::on_test_ports([&](uint16_t first, uint16_t last, uint16_t* out) {
      return tls ? https_server_init("127.0.0.1", first, last, backlog, leaf->cert.data(), len_of(leaf->cert),
                                     leaf->key.data(), len_of(leaf->key), out)
                 : http_server_init("127.0.0.1", first, last, backlog, out);
    });
    if (!server) return false;
    port = pt::bound_port(server);
    http_server* s = server;
    thread = std::thread([s] { http_server_run(s, on_request); });
    // The loop thread records itself first thing in the run.
    return pt::wait_until([s] { return __atomic_load_n(&s->calls.loop_thread_set, __ATOMIC_ACQUIRE); }, 3000);
  }
  // Runs fn on the loop thread and waits for it (bounded).  The call owns what it needs, so that
  // one that runs late, after the wait gave up, touches nothing of the caller's.
  bool on_loop(std::function<void()> fn) {
    struct call {
      std::function<void()> fn;
      std::atomic<bool> done{false};
      std::atomic<int> refs{2};
    };
    auto* c = new call;
    c->fn = std::move(fn);
    auto run = [](void* arg) {
      call* c = static_cast<call*>(arg);
      c->fn();
      c->done = true;
      if (--c->refs == 0) delete c;
    };
    if (http_async_call(server, run, c) != 0) {
      delete c;
      return false;
    }
    bool done = pt::wait_until([&] { return c->done.load(); }, 5000);
    if (--c->refs == 0) delete c;
    return done;
  }
  uint32_t client_count() {
    auto n = std::make_shared<std::atomic<uint32_t>>(UINT32_MAX);
    http_server* s = server;
    on_loop([s, n] {
      uint32_t value = 0;
      int32_t len = 4;
      http_get_opt(HTTP_OPT_LEVEL_SERVER, s, HTTP_OPT_CLIENT_COUNT, &value, &len);
      *n = value;
    });
    return n->load();
  }
  ~SoakServer() { stop(); }
  void stop() {
    if (!server) return;
    http_server_stop(server);
    thread.join();
    server = nullptr;
  }
};

// ---- clients ---------------------------------------------------------------------------------------
// One connection over plain TCP or TLS, with bounded waits.
class Conn {
 public:
  Conn(uint16_t port, bool tls) : tls_(tls) {
    if (tls)
      t_ = std::make_unique<pt::TlsClient>(port);
    else
      r_ = std::make_unique<pt::RawClient>(port);
  }
  int fd() const { return tls_ ? t_->fd() : r_->fd(); }
  bool connected() const { return fd() >= 0; }
  bool handshake() { return !tls_ || t_->handshake(3000); }
  bool send(const std::string& s) { return tls_ ? t_->write(s) : r_->send(s); }
  bool send_raw(const std::string& s) { return tls_ ? t_->send_raw(s) : r_->send(s); }
  std::string read_response(int ms) { return tls_ ? t_->read_response(ms) : r_->read_response(ms); }
  std::string read_exact(size_t n, int ms) { return tls_ ? t_->read_exact(n, ms) : r_->recv_exact(n, ms); }
  bool wait_closed(int ms, std::string* seen) {
    if (!tls_) return r_->wait_closed(ms, seen);
    auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
    while (!t_->peer_closed() && clock_type::now() < deadline) {
      std::string got = t_->read_some(50);
      if (seen) *seen += got;
    }
    return t_->peer_closed();
  }
  void reset() { tls_ ? t_->reset() : r_->reset(); }
  void close() { tls_ ? t_->close() : r_->close(); }
  void finish(bool rst) { rst ? reset() : close(); }
  pt::TlsClient* tls() { return t_.get(); }

 private:
  bool tls_;
  std::unique_ptr<pt::RawClient> r_;
  std::unique_ptr<pt::TlsClient> t_;
};

enum stage { S_HEAD, S_BODY, S_RESPONSE, S_FILE, S_SLOW, S_HANDSHAKE, S_COUNT };
const char* const kStageNames[S_COUNT] = {"mid-head", "mid-body",    "mid-response",
                                          "mid-file", "slow reader", "mid-handshake"};

struct ClientStats {
  std::atomic<long> connections{0}, requests{0}, responses_ok{0}, bad{0}, pipelined{0}, oversized{0}, garbage{0};
  std::atomic<long> races{0}, refused{0}, aborts[S_COUNT][2] = {};  // [stage][rst]
  std::mutex mu;
  std::vector<std::string> bad_samples;
  void note_bad(const std::string& what) {
    ++bad;
    std::lock_guard<std::mutex> lock(mu);
    if (bad_samples.size() < 8) bad_samples.push_back(what);
  }
};

std::string find_header(const std::string& head, const std::string& name) {
  std::string lower = head, key = "\r\n" + name + ":";
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  while (start < head.size() && head[start] == ' ') ++start;
  return head.substr(start, head.find("\r\n", start) - start);
}

// A whole response, checked: its status, and a body that is exactly the bytes it claims to be.
// With `more`, bytes of further responses may follow it.
bool check_response(const std::string& resp, int want_status, int64_t want_len, int64_t first, std::string* why,
                    bool more = false) {
  size_t end = resp.find("\r\n\r\n");
  if (end == std::string::npos) {
    *why = "no head: " + resp.substr(0, 80);
    return false;
  }
  std::string head = resp.substr(0, end + 2);
  std::string body = resp.substr(end + 4);
  int64_t claimed = atoll(find_header(head, "Content-Length").c_str());
  if (more && claimed >= 0 && static_cast<int64_t>(body.size()) > claimed)
    body.resize(static_cast<size_t>(claimed));
  int status = atoi(head.c_str() + 9);
  if (head.compare(0, 9, "HTTP/1.1 ") != 0 || status != want_status) {
    *why = "status: " + head.substr(0, head.find("\r\n"));
    return false;
  }
  int64_t len = atoll(find_header(head, "Content-Length").c_str());
  if ((want_len >= 0 && len != want_len) || static_cast<int64_t>(body.size()) != len) {
    *why = "length " + std::to_string(len) + " body " + std::to_string(body.size()) + " want " +
           std::to_string(want_len);
    return false;
  }
  if (len > 0 && first >= 0 && body != content().substr(static_cast<size_t>(first), static_cast<size_t>(len))) {
    *why = "body bytes differ";
    return false;
  }
  return true;
}

struct Load {
  uint16_t port;
  bool tls;
  clock_type::time_point deadline;
  ClientStats* stats;
};

void shrink_rcvbuf(int fd) {
  int size = 8192;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// One request on a kept-alive connection, with its expected answer.
bool one_request(Conn& c, std::mt19937& rng, ClientStats& st, bool last) {
  std::string keep = last ? "" : "?k=3000";
  std::string req, why;
  int status = 200;
  int64_t len = -1, first = 0;
  switch (rng() % 8) {
    case 0:
      req = "GET /s/0" + keep + " HTTP/1.1\r\nHost: soak\r\n\r\n";
      len = 0;
      break;
    case 1:
      req = "GET /sx/0" + keep + " HTTP/1.1\r\nHost: soak\r\n\r\n";
      len = 0;
      break;
    case 2: {
      len = rng() % 200000;
      req = "GET /b/" + std::to_string(len) + keep + " HTTP/1.1\r\nHost: a\r\n\r\n";
      break;
    }
    case 3: {
      len = rng() % 200000;
      req = "GET /bx/" + std::to_string(len) + keep + " HTTP/1.1\r\nHost: a\r\n\r\n";
      break;
    }
    case 4:
    case 5: {
      first = rng() % (kFileSize - 1);
      int64_t last_byte = std::min<int64_t>(first + rng() % 150000, kFileSize - 1);
      status = 206;
      len = last_byte - first + 1;
      req = std::string("GET /") + (rng() % 2 ? "f" : "fx") + "/0" + keep +
            " HTTP/1.1\r\nHost: a\r\nRange: bytes=" + std::to_string(first) + "-" + std::to_string(last_byte) +
            "\r\n\r\n";
      break;
    }
    case 6: {
      size_t n = 1 + rng() % 50000;  // an empty body would never report its end
      req = "POST /p/0" + keep + " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
            std::string(n, 'p');
      len = 0;
      break;
    }
    default: {
      // Bodies of several blocks that arrive on a body-mode connection before the host's start from
      // another thread are cut short (see test_hostile, BodyArrivingBeforeAnOffThreadStart): kept to
      // one block here so that the soak measures the rest.
      size_t n = 1 + rng() % 16000;
      req = "POST /px/0" + keep + " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
            std::string(n, 'q');
      status = 201;
      len = 0;
      break;
    }
  }
  ++st.requests;
  if (!c.send(req)) {
    st.note_bad("send failed on a kept-alive connection");
    return false;
  }
  std::string resp = c.read_response(8000);
  if (!check_response(resp, status, len, first, &why)) {
    st.note_bad(why + " for " + req.substr(0, req.find("\r\n")));
    return false;
  }
  ++st.responses_ok;
  return true;
}

std::string random_head_prefix(std::mt19937& rng) {
  std::string head = "GET /s/0?k=3000 HTTP/1.1\r\nHost: soak\r\nUser-Agent: soak\r\nAccept: */*\r\n\r\n";
  return head.substr(0, 1 + rng() % (head.size() - 5));
}

void client_loop(Load load, unsigned seed) {
  std::mt19937 rng(seed);
  ClientStats& st = *load.stats;
  while (clock_type::now() < load.deadline) {
    Conn c(load.port, load.tls);
    if (!c.connected()) {
      st.note_bad("connect failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ++st.connections;
    bool rst = rng() % 2 == 0;
    unsigned pick = rng() % 100;
    if (load.tls && pick < 6) {  // abort mid-handshake: before the ClientHello, or after it
      if (rng() % 2) c.tls()->send_hello();
      ++st.aborts[S_HANDSHAKE][rst];
      c.finish(rst);
      continue;
    }
    if (!c.handshake()) {
      st.note_bad("handshake failed");
      continue;
    }
    if (pick < 35) {  // complete requests, kept alive
      int n = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) {
        if (!one_request(c, rng, st, i == n - 1)) break;
      }
      if (rng() % 3 == 0) c.finish(rst);
    } else if (pick < 42) {  // pipelined: only the last of a block is answered; anything seen must be whole
      ++st.pipelined;
      std::string reqs;
      for (int i = 0; i < 3; ++i) reqs += "GET /s/0?k=3000 HTTP/1.1\r\nHost: soak\r\n\r\n";
      c.send(reqs);
      std::string why, resp = c.read_response(3000);
      if (!check_response(resp, 200, 0, 0, &why, true)) st.note_bad("pipelined: " + why);
      c.finish(rst);
    } else if (pick < 50) {
      c.send(random_head_prefix(rng));
      ++st.aborts[S_HEAD][rst];
      c.finish(rst);
    } else if (pick < 57) {
      std::string head = std::string("POST /") + (rng() % 2 ? "p" : "px") +
                         "/0 HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n";
      c.send(head + std::string(rng() % 60000, 'x'));
      if (rng() % 2) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
      ++st.aborts[S_BODY][rst];
      c.finish(rst);
    } else if (pick < 64) {
      c.send(std::string("GET /") + (rng() % 2 ? "b" : "bx") + "/4000000 HTTP/1.1\r\nHost: a\r\n\r\n");
      c.read_exact(rng() % 300000, 3000);
      ++st.aborts[S_RESPONSE][rst];
      c.finish(rst);
    } else if (pick < 71) {
      c.send(std::string("GET /") + (rng() % 2 ? "f" : "fx") + "/0 HTTP/1.1\r\nHost: a\r\n\r\n");
      c.read_exact(rng() % 300000, 3000);
      ++st.aborts[S_FILE][rst];
      c.finish(rst);
    } else if (pick < 77) {  // slow reader: stops reading a large body, then goes
      shrink_rcvbuf(c.fd());
      c.send(rng() % 2 ? "GET /f/0 HTTP/1.1\r\nHost: a\r\n\r\n" : "GET /bx/8000000 HTTP/1.1\r\nHost: a\r\n\r\n");
      c.read_exact(rng() % 20000, 2000);
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 600));
      ++st.aborts[S_SLOW][rst];
      c.finish(rst);
    } else if (pick < 82) {  // head over the parser's limit: closed without an answer
      ++st.oversized;
      std::string head = "GET /s/0 HTTP/1.1\r\nHost: a\r\n";
      while (head.size() < 90000) head += "X-Pad: " + std::string(900, 'z') + "\r\n";
      c.send(head + "\r\n");
      std::string seen;
      if (!c.wait_closed(5000, &seen) || !seen.empty()) st.note_bad("oversized head not closed silently");
      c.finish(rst);
    } else if (pick < 87) {  // garbage: plain bytes on the stream (through TLS, or instead of it)
      ++st.garbage;
      // At least a TLS record header: fewer bytes leave the engine waiting for the rest of it, which
      // nothing times out.  The first byte is neither a blank line (skipped by the parser) nor a
      // TLS content type, so either layer refuses it at once.
      std::string junk(8 + rng() % 3000, '\0');
      for (char& ch : junk) ch = static_cast<char>(rng());
      junk[0] = static_cast<char>('\x01' + rng() % 8);
      if (rng() % 2)
        c.send_raw(junk);
      else
        c.send(junk);
      std::string seen;
      if (!c.wait_closed(5000, &seen)) st.note_bad("garbage did not end the connection");
      c.finish(rst);
    } else if (pick < 93) {  // answer and stop racing
      ++st.races;
      c.send("GET /race/" + std::to_string(rng() % 3000000) + " HTTP/1.1\r\nHost: a\r\n\r\n");
      std::string seen;
      if (!c.wait_closed(8000, &seen)) st.note_bad("race: the connection stayed open");
      c.finish(rst);
    } else if (pick < 96) {
      ++st.refused;
      c.send(rng() % 2 ? "GET /refuse/0 HTTP/1.1\r\nHost: a\r\n\r\n" : "GET /stop/0 HTTP/1.1\r\nHost: a\r\n\r\n");
      std::string seen;
      if (!c.wait_closed(5000, &seen) || !seen.empty())
        st.note_bad("refused/stopped request got bytes: " + seen.substr(0, 40));
      c.finish(rst);
    } else {  // a POST answered by the library after its body
      if (!one_request(c, rng, st, true)) continue;
      c.finish(rst);
    }
  }
}

class Soak : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    leaf_ = new pt::Pem(pt::make_cert(pt::make_root("soak-root"), "localhost", false));
    file_path_ = new std::string(pt::write_temp_file("soak.bin", content()));
  }
  static void TearDownTestSuite() {
    delete leaf_;
    delete file_path_;
  }
  // The library's messages are counted, not printed: the per-connection trace would drown the run.
  static void count_log(int32_t level, const char*) {
    Host* h = g_host;
    if (h && level >= 0 && level <= 3) ++h->log_lines[level];
  }
  void SetUp() override {
    host_ = std::make_unique<Host>();
    host_->file_path = *file_path_;
    g_host = host_.get();
    http_hook_log(count_log);
  }
  void TearDown() override {
    http_hook_log(nullptr);
    g_host = nullptr;
  }
  std::unique_ptr<Host> host_;
  static pt::Pem* leaf_;
  static std::string* file_path_;
};
pt::Pem* Soak::leaf_ = nullptr;
std::string* Soak::file_path_ = nullptr;

bool serves(SoakServer& s) {
  Conn c(s.port, s.tls);
  if (!c.connected() || !c.handshake()) return false;
  if (!c.send("GET /f/0 HTTP/1.1\r\nHost: a\r\nRange: bytes=1000-1999\r\n\r\n")) return false;
  std::string why;
  bool ok = check_response(c.read_response(5000), 206, 1000, 1000, &why);
  if (!ok) fprintf(stderr, "soak: the server did not serve: %s\n", why.c_str());
  return ok;
}

TEST_F(Soak, MixedLoadOverHttpAndHttps) {
  const int seconds = env_int("PORTICO_SOAK_SECONDS", 6);
  const int http_clients = env_int("PORTICO_SOAK_CLIENTS", 128);
  const int https_clients = env_int("PORTICO_SOAK_CLIENTS", 96);
  raise_fd_limit();
  {
    // libuv makes a process-wide pipe with the first loop and keeps it: not a descriptor of ours.
    uv_loop_t warm;
    uv_loop_init(&warm);
    uv_loop_close(&warm);
  }
  const int fds_before = pt::open_fd_count();

  pt::HostQueue pool(3, true);
  host_->pool = &pool;
  SoakServer plain, secure;
  auto cleanup = make_at_exit([&] {
    pool.quiesce();
    plain.stop();
    secure.stop();
    pool.stop();
  });
  ASSERT_TRUE(plain.start(false, leaf_));
  ASSERT_TRUE(secure.start(true, leaf_));
  const int fds_servers = pt::open_fd_count();

  ClientStats http_stats, https_stats;
  auto deadline = clock_type::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> clients;
  for (int i = 0; i < http_clients; ++i)
    clients.emplace_back(client_loop, Load{plain.port, false, deadline, &http_stats}, 1000u + i);
  for (int i = 0; i < https_clients; ++i)
    clients.emplace_back(client_loop, Load{secure.port, true, deadline, &https_stats}, 5000u + i);
  for (std::thread& t : clients) t.join();

  // Everything the load started comes to rest: the host's threads, then every connection.
  EXPECT_TRUE(pt::wait_until([&] { return pool.idle(); }, 15000));
  EXPECT_TRUE(pt::wait_until([&] { return plain.client_count() == 0; }, 15000)) << plain.client_count();
  EXPECT_TRUE(pt::wait_until([&] { return secure.client_count() == 0; }, 15000)) << secure.client_count();
  EXPECT_TRUE(pt::wait_until([&] { return pool.idle(); }, 15000));
  // Files are closed on the thread pool after their responses ended.
  pt::wait_until([&] { return pt::open_fd_count() <= fds_servers; }, 5000);
  const int fds_rest = pt::open_fd_count();

  long tokens = 0, wrong = 0, silent_file = 0;
  {
    std::lock_guard<std::mutex> lock(host_->mu);
    for (auto& t : host_->tokens) {
      ++tokens;
      int ends = t->ends.load();
      // A file start refused on the loop thread for a closing connection says so by its result alone.
      if (t->kind == K_FILE_LOOP && t->start_result.load() == -1 && ends == 0) {
        ++silent_file;
        continue;
      }
      if (ends != 1) {
        ++wrong;
        if (wrong <= 5)
          ADD_FAILURE() << "kind " << t->kind << " id " << t->id << " ends " << ends << " result "
                        << t->result.load();
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(host_->stats.bad_results.load(), 0);
  EXPECT_EQ(host_->stats.recv_twice.load(), 0);
  EXPECT_TRUE(serves(plain));
  EXPECT_TRUE(serves(secure));
  EXPECT_TRUE(pt::wait_until([&] { return plain.client_count() == 0 && secure.client_count() == 0; }, 5000));
  pool.quiesce();
  plain.stop();
  secure.stop();
  const int fds_after = pt::open_fd_count();
  if (fds_after != fds_before) print_fds();
  EXPECT_EQ(fds_rest, fds_servers);
  EXPECT_EQ(fds_after, fds_before);

  for (ClientStats* st : {&http_stats, &https_stats}) {
    std::lock_guard<std::mutex> lock(st->mu);
    for (const std::string& s : st->bad_samples) ADD_FAILURE() << (st == &http_stats ? "http: " : "https: ") << s;
    EXPECT_EQ(st->bad.load(), 0);
    EXPECT_GT(st->responses_ok.load(), 0);
  }

  auto print = [](const char* name, ClientStats& st) {
    printf(
        "soak %-5s connections %ld, requests %ld, verified responses %ld, pipelined %ld, oversized %ld, garbage "
        "%ld,"
        " races %ld, refused/stopped %ld\n",
        name, st.connections.load(), st.requests.load(), st.responses_ok.load(), st.pipelined.load(),
        st.oversized.load(), st.garbage.load(), st.races.load(), st.refused.load());
    printf("soak %-5s aborts:", name);
    for (int s = 0; s < S_COUNT; ++s)
      printf(" %s %ld rst / %ld fin;", kStageNames[s], st.aborts[s][1].load(), st.aborts[s][0].load());
    printf("\n");
  };
  print("http", http_stats);
  print("https", https_stats);
  printf(
      "soak host: requests %ld, refused %ld, stops %ld, responses started %ld (file starts refused at once %ld),"
      " end callbacks %ld (0: %ld, 1: %ld, -1: %ld), body ends %ld\n",
      host_->stats.requests.load(), host_->stats.refused.load(), host_->stats.stops.load(), tokens, silent_file,
      host_->stats.ends.load(), host_->stats.results[1].load(), host_->stats.results[2].load(),
      host_->stats.results[0].load(), host_->stats.recv_ends.load());
  printf("soak log lines: level 0 %ld, 1 %ld, 2 %ld, 3 %ld\n", host_->log_lines[0].load(),
         host_->log_lines[1].load(), host_->log_lines[2].load(), host_->log_lines[3].load());
  printf(
      "soak process: %d s, %d+%d client threads, peak RSS %ld KiB, fds before %d, with servers %d, at rest %d, "
      "after "
      "%d\n",
      seconds, http_clients, https_clients, peak_rss_kib(), fds_before, fds_servers, fds_rest, fds_after);
  fflush(stdout);
}

// ---- idle connections, held by a child process so that their client side costs this process
// ---- neither descriptors nor memory ------------------------------------------------------------
struct Child {
  pid_t pid = -1;
  int to_child = -1;    // closing it tells the child to let go
  int from_child = -1;  // the child reports how many connections it holds
  long held = -1;

  // Waits for the child's report (bounded).
  bool wait_ready(int timeout_ms) {
    std::string line;
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (line.find('\n') == std::string::npos) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count());
      if (left <= 0) return false;
      pollfd p{from_child, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return false;
      char buf[64];
      ssize_t n = read(from_child, buf, sizeof buf);
      if (n <= 0) return false;
      line.append(buf, static_cast<size_t>(n));
    }
    held = atol(line.c_str());
    return true;
  }
  void release() {
    if (to_child >= 0) ::close(to_child);
    if (from_child >= 0) ::close(from_child);
    to_child = from_child = -1;
    if (pid > 0) {
      int status;
      waitpid(pid, &status, 0);
    }
    pid = -1;
  }
};

// Plain TCP connections that send nothing.  Only system calls run in the child: the parent has
// threads, and after fork() nothing that might take a lock is safe.
Child hold_tcp(uint16_t port, int count) {
  Child c;
  int down[2], up[2];
  if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) return c;
  std::vector<int> fds(static_cast<size_t>(count), -1);
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pid_t pid = fork();
  if (pid == 0) {
    close(down[1]);  // else the child would hold its own end-of-input open
    close(up[0]);
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    long held = 0;
    for (int i = 0; i < count; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) break;
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        break;
      }
      fds[static_cast<size_t>(i)] = fd;
      ++held;
    }
    char line[32];
    int n = 0;
    long v = held;
    char digits[24];
    int d = 0;
    do {
      digits[d++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (d) line[n++] = digits[--d];
    line[n++] = '\n';
    if (write(up[1], line, static_cast<size_t>(n)) < 0) _exit(1);
    char b;
    while (read(down[0], &b, 1) > 0) {
    }
    _exit(0);  // the kernel closes every connection
  }
  ::close(down[0]);
  ::close(up[1]);
  c.pid = pid;
  c.to_child = down[1];
  c.from_child = up[0];
  return c;
}

// TLS connections that complete their handshake and then send nothing.  The child is a fresh
// exec of this program (see the start-up hook below), so it may use OpenSSL freely.
Child hold_tls(uint16_t port, int count) {
  Child c;
  int down[2], up[2];
  if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) return c;
  std::string spec = std::to_string(port) + ":" + std::to_string(count);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(down[0], 0);  // the copies lose close-on-exec; every other descriptor goes with the exec
    dup2(up[1], 1);
    setenv("PORTICO_SOAK_TLS_CHILD", spec.c_str(), 1);
    // The program as started (under valgrind /proc/self/exe would name valgrind's own tool).
    char* self = strchr(program_invocation_name, '/') ? program_invocation_name
                                                      : const_cast<char*>("/proc/self/exe");
    char* argv[] = {self, nullptr};
    execv(self, argv);
    _exit(127);
  }
  ::close(down[0]);
  ::close(up[1]);
  c.pid = pid;
  c.to_child = down[1];
  c.from_child = up[0];
  return c;
}

// The child side of hold_tls: runs before main() when this program is started as that child.
struct tls_child_hook {
  tls_child_hook() {
    const char* spec = getenv("PORTICO_SOAK_TLS_CHILD");
    if (!spec) return;
    int port = atoi(spec);
    int count = atoi(strchr(spec, ':') + 1);
    raise_fd_limit();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    std::vector<SSL*> held;
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
      struct timeval tv = {5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) != 1) break;
      held.push_back(ssl);
    }
    printf("%zu\n", held.size());
    fflush(stdout);
    char b;
    while (read(0, &b, 1) > 0) {
    }
    _exit(0);
  }
} tls_child_hook_instance;

TEST_F(Soak, IdleConnections) {
  const long limit = raise_fd_limit();
  int idle = env_int("PORTICO_SOAK_IDLE", 10000);
  int idle_tls = env_int("PORTICO_SOAK_IDLE_TLS", SOAK_SANITIZED ? 200 : 1000);
  // This process holds the server side of every connection.
  const long room = limit - pt::open_fd_count() - 256;
  if (idle > room) {
    printf("soak idle: descriptor limit %ld allows %ld idle connections, not %d\n", limit, room, idle);
    idle = static_cast<int>(room);
  }
  if (idle_tls > room) idle_tls = static_cast<int>(room);
  pt::HostQueue pool(1, true);
  host_->pool = &pool;
  auto cleanup = make_at_exit([&] { pool.quiesce(); });

  struct Row {
    const char* name;
    bool tls;
    bool handshake;
    int count;
  } rows[] = {{"https, after the handshake", true, true, idle_tls},
              {"http", false, false, idle},
              {"https, before the handshake", true, false, idle}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SoakServer s;
    auto stop_server = make_at_exit([&] { s.stop(); });
    ASSERT_TRUE(s.start(row.tls, leaf_, 4096));
    // Counted before the warm-up: the file it is answered with keeps its descriptor only briefly.
    const int fds_base = pt::open_fd_count() + 2;  // with the two pipes to the child
    ASSERT_TRUE(serves(s));  // warm: the first request's one-time allocations are not per connection
    malloc_trim(0);          // what earlier rows freed goes back to the system, so that it is not reused unseen
    long before = rss_kib();
    Child child = row.handshake ? hold_tls(s.port, row.count) : hold_tcp(s.port, row.count);
    auto let_go = make_at_exit([&] { child.release(); });
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.wait_ready(row.handshake ? 120000 : 60000));
    EXPECT_EQ(child.held, row.count);
    // Accepted and, after a handshake, listed; before one the server holds a pending accept.
    if (!row.tls || row.handshake) {
      EXPECT_TRUE(pt::wait_until([&] { return s.client_count() == static_cast<uint32_t>(child.held); }, 30000));
    } else {
      EXPECT_TRUE(pt::wait_until([&] { return pt::open_fd_count() >= fds_base + child.held; }, 90000));
    }
    long after = rss_kib();
    // The others are still served while the idle ones wait.
    EXPECT_TRUE(serves(s));
    double per = child.held > 0 ? static_cast<double>(after - before) / static_cast<double>(child.held) : 0.0;
    if (SOAK_SANITIZED) {
      printf("soak idle %-28s %6ld connections, RSS %ld -> %ld KiB (sanitizer build: no per-connection figure)\n",
             row.name, child.held, before, after);
    } else {
      printf("soak idle %-28s %6ld connections, RSS %ld -> %ld KiB, %.1f KiB per connection\n", row.name,
             child.held, before, after, per);
    }
    fflush(stdout);
    child.release();
    EXPECT_TRUE(pt::wait_until([&] { return s.client_count() == 0; }, 30000));
    EXPECT_TRUE(pt::wait_until([&] { return pt::open_fd_count() <= fds_base - 2; }, 30000));
  }
}

}  // namespace

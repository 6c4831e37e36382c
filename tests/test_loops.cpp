// Several loops per server (HTTP_OPT_LOOPS): connections spread over the loops, each served on
// one thread; ids that name their loop; answers from any thread reaching the request's loop; the
// stop of every loop; options reaching every loop; HTTPS over several loops.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/certs.h"
#include "support/harness.h"
#include "support/host_queue.h"
#include "support/tls_client.h"

namespace {

constexpr uint32_t kLoops = 4;

http_server* with_loops(http_server* server, uint32_t loops) {
  if (server) {
    EXPECT_EQ(0, http_set_opt(HTTP_OPT_LEVEL_SERVER, server, HTTP_OPT_LOOPS, &loops, sizeof loops));
  }
  return server;
}

// What the loops saw, filled from every loop thread at once.
struct Seen {
  std::mutex mutex;
  std::map<const void*, std::set<std::thread::id>> threads_of_connection;
  std::map<int32_t, std::thread::id> thread_of_id;  // on_request's thread
  std::map<int32_t, std::thread::id> end_thread_of_id;
  std::set<std::thread::id> threads;
  int duplicate_ids = 0;

  void request(http_request* request) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::thread::id me = std::this_thread::get_id();
    threads_of_connection[request->client].insert(me);
    if (!thread_of_id.emplace(request->id, me).second) ++duplicate_ids;
    threads.insert(me);
  }
  void ended(int32_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    end_thread_of_id[id] = std::this_thread::get_id();
  }
  size_t thread_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return threads.size();
  }
};

Seen* seen = nullptr;
std::atomic<http_server*> current{nullptr};

int _end_noted(http_request*, int) { return 0; }

int _end_on_thread(http_request* request, int) {
  seen->ended(static_cast<int32_t>(reinterpret_cast<intptr_t>(request->user_data)));
  return 0;
}

// Answers every request at once on its own loop thread.
int answer_ok(http_request* request) {
  seen->request(request);
  pt::set_keepalive(request, 30000);
  return http_response_status(current.load(), request->id, 200, "OK", nullptr, _end_noted, nullptr);
}

class Loops : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = new Seen;
    pt::log_capture_start();
  }
  void TearDown() override {
    server_.reset();
    current = nullptr;
    delete seen;
    seen = nullptr;
  }
  pt::LoopServer* start(uint32_t loops, pt::LoopServer::Handler handler) {
    http_server* server = with_loops(pt::loopback_http_server(512), loops);
    current = server;
    server_ = std::make_unique<pt::LoopServer>(server, std::move(handler));
    return server_.get();
  }
  std::unique_ptr<pt::LoopServer> server_;
};

const std::string kGet = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";

// Many connections at once, each with several kept-alive requests: every one answered, all on
// the loops' threads, each connection on one thread, and no id given twice.
TEST_F(Loops, ConcurrentConnectionsAreServedEachOnOneThread) {
  pt::LoopServer* s = start(kLoops, answer_ok);
  ASSERT_TRUE(s->running());
  constexpr int kThreads = 8, kConnsPerThread = 8, kRequests = 3;
  std::atomic<int> answered{0};
  // Every connection stays open until all are done: a connection record freed early could be
  // reused at the same address by a later connection.
  std::vector<std::vector<std::unique_ptr<pt::RawClient>>> per_thread(kThreads);
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      std::vector<std::unique_ptr<pt::RawClient>>& conns = per_thread[t];
      for (int c = 0; c < kConnsPerThread; ++c) conns.push_back(std::make_unique<pt::RawClient>(s->port()));
      for (int r = 0; r < kRequests; ++r) {
        for (auto& conn : conns) conn->send(kGet);
        for (auto& conn : conns)
          if (pt::status_line(conn->read_response()) == "HTTP/1.1 200 OK") ++answered;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(kThreads * kConnsPerThread * kRequests, answered.load());
  std::lock_guard<std::mutex> lock(seen->mutex);
  EXPECT_EQ(0, seen->duplicate_ids);
  EXPECT_EQ(static_cast<size_t>(kThreads * kConnsPerThread), seen->threads_of_connection.size());
  for (auto& [conn, threads] : seen->threads_of_connection) EXPECT_EQ(1u, threads.size());
  EXPECT_EQ(kLoops, seen->threads.size());
  // The id names its loop: every id a thread handed out has the same remainder.
  std::map<std::thread::id, std::set<int32_t>> residues;
  for (auto& [id, thread] : seen->thread_of_id) residues[thread].insert(id % static_cast<int32_t>(kLoops));
  for (auto& [thread, rest] : residues) EXPECT_EQ(1u, rest.size());
}

// 256 connections are spread evenly: no loop holds more than 1.5 times its share, and the
// client count sums every loop.
TEST_F(Loops, ConnectionsAreSpreadEvenly) {
  pt::LoopServer* s = start(kLoops, answer_ok);
  ASSERT_TRUE(s->running());
  constexpr size_t kConns = 256;
  std::vector<std::unique_ptr<pt::RawClient>> conns;
  for (size_t i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<pt::RawClient>(s->port()));
    ASSERT_TRUE(conns.back()->connected());
  }
  for (auto& conn : conns) conn->send(kGet);
  for (auto& conn : conns) ASSERT_EQ("HTTP/1.1 200 OK", pt::status_line(conn->read_response()));
  EXPECT_TRUE(pt::wait_until([&] { return s->client_count() == kConns; })) << s->client_count();
  std::map<std::thread::id, size_t> per_loop;
  {
    std::lock_guard<std::mutex> lock(seen->mutex);
    for (auto& [conn, threads] : seen->threads_of_connection) ++per_loop[*threads.begin()];
  }
  EXPECT_EQ(kLoops, per_loop.size());
  for (auto& [thread, count] : per_loop) EXPECT_LE(count, kConns / kLoops * 3 / 2);
}

// Requests are answered from host threads (and from loop 0 through http_async_call, which is
// another loop's thread for three loops of four): each end callback runs on the thread of the
// request's own loop.  Status, file and streamed answers alike.
TEST_F(Loops, OffLoopAnswersReachTheRequestsLoop) {
  const std::string file = pt::write_temp_file("loops.txt", "file body");
  pt::HostQueue host(2, true);
  std::atomic<int> taken{0}, refused{0}, async_answers{0};
  pt::LoopServer* s = start(kLoops, [&](http_request* request) {
    seen->request(request);
    const int32_t id = request->id;
    const int n = taken++;
    void* tag = reinterpret_cast<void*>(static_cast<intptr_t>(id));
    host.post([&, id, n, tag] {
      int32_t r = -1;
      switch (n % 3) {
        case 0: r = http_response_status(current.load(), id, 200, "OK", nullptr, _end_on_thread, tag); break;
        case 1: r = http_file_send_start(current.load(), id, file.c_str(), _end_on_thread, tag); break;
        default: {
          struct arg_t {
            int32_t id;
            void* tag;
            std::atomic<int>* calls;
          };
          auto* a = new arg_t{id, tag, &async_answers};
          r = http_async_call(
              current.load(),
              [](void* p) {
                auto* a = static_cast<arg_t*>(p);
                if (http_response_status(current.load(), a->id, 200, "OK", nullptr, _end_on_thread, a->tag) == 0)
                  ++*a->calls;
                delete a;
              },
              a);
          if (r != 0) delete a;
        }
      }
      if (r != 0) ++refused;
    });
    return 0;
  });
  ASSERT_TRUE(s->running());
  constexpr int kConns = 30;
  std::vector<std::unique_ptr<pt::RawClient>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<pt::RawClient>(s->port()));
    conns.back()->send(kGet);
  }
  int ok = 0;
  for (auto& conn : conns) ok += pt::status_line(conn->read_response()) == "HTTP/1.1 200 OK";
  EXPECT_EQ(kConns, ok);
  EXPECT_EQ(0, refused.load());
  EXPECT_TRUE(pt::wait_until([&] {
    std::lock_guard<std::mutex> lock(seen->mutex);
    return seen->end_thread_of_id.size() == static_cast<size_t>(kConns);
  }));
  host.stop();
  std::lock_guard<std::mutex> lock(seen->mutex);
  for (auto& [id, thread] : seen->thread_of_id) {
    ASSERT_TRUE(seen->end_thread_of_id.count(id)) << "id " << id;
    EXPECT_EQ(thread, seen->end_thread_of_id[id]) << "id " << id;
  }
  EXPECT_EQ(kConns / 3, async_answers.load());
}

// A body answer the host builds itself: the texts live with the answer until its end.
struct BodyAnswer {
  std::string body;
  std::string seq_line;
  const char* lines[2];
  uv_buf_t piece;
  bool handed;
};

int _body_continue(http_request* request) {
  auto* a = static_cast<BodyAnswer*>(request->user_data);
  if (a->handed) return 0;
  a->handed = true;
  a->piece = uv_buf_init(a->body.data(), static_cast<unsigned>(a->body.size()));
  http_continue_write_buf(current.load(), request->id, &a->piece);
  return 0;
}

int _body_end(http_request* request, int) {
  delete static_cast<BodyAnswer*>(request->user_data);
  return 0;
}

// Echoes the request's texts under a head with a line of its own; made on any thread.
int32_t answer_with_body(int32_t id, const std::string& body, const std::string& seq) {
  auto* a = new BodyAnswer{body, "X-Seq: " + seq, {nullptr, nullptr}, {}, false};
  a->lines[0] = a->seq_line.c_str();
  http_response* r = http_create_response(current.load(), id);
  if (!r) {
    delete a;
    return -1;
  }
  r->status_code = 200;
  r->reason = "OK";
  r->content_type = "text/plain";
  r->content_length = static_cast<int64_t>(a->body.size());
  r->extra_headers = a->lines;
  int32_t result = http_start_write_response(current.load(), id, r, _body_continue, _body_end, a);
  if (result != 0) {
    free(r);
    delete a;
  }
  return result;
}

std::string echo_of(const http_request* request) {
  return std::string(request->url) + "|" + (request->host ? request->host : "") + "|" +
         (request->cookie ? request->cookie : "");
}

// Records of requests and responses are reused from one request to the next on each loop: many
// connections over every loop, each with a pipeline of requests whose answers alternate between
// a full record with texts and lines, a bare status, a file and a record made off the loop, and
// whose heads alternate between short ones and ones too long for a record's own room.  Every
// answer must carry exactly its own bytes: nothing of an earlier request or answer shows.
TEST_F(Loops, PipelinedAnswersOfEveryKindKeepTheirBytes) {
  const std::string file_body = pt::pseudo_random_bytes(3000, 7);
  static std::string file;
  file = pt::write_temp_file("loops-pipelined.bin", file_body);
  pt::HostQueue host(2, true);
  std::atomic<int> refused{0};
  pt::LoopServer* s = start(kLoops, [&](http_request* request) {
    pt::set_keepalive(request, 30000);
    const std::string url = request->url;
    const int32_t id = request->id;
    const std::string body = echo_of(request);
    int32_t r = 0;
    switch (url[1]) {
      case 'b': r = answer_with_body(id, body, url.substr(3)); break;
      case 's': r = http_response_status(current.load(), id, 404, "Not Found", nullptr, _end_noted, nullptr); break;
      case 'f': r = http_file_send_start(current.load(), id, file.c_str(), _end_noted, nullptr); break;
      default:
        host.post([&refused, id, body, url] {
          if (answer_with_body(id, body, url.substr(3)) != 0) ++refused;
        });
    }
    if (r != 0) ++refused;
    return 0;
  });
  ASSERT_TRUE(s->running());
  const char kinds[] = {'b', 's', 'f', 'o'};
  const std::string long_cookie(900, 'c');
  constexpr int kConns = 48, kDepth = 8, kRounds = 3;
  std::vector<std::unique_ptr<pt::RawClient>> conns;
  for (int i = 0; i < kConns; ++i) conns.push_back(std::make_unique<pt::RawClient>(s->port()));
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::vector<std::string>> expected(kConns);
    for (int c = 0; c < kConns; ++c) {
      std::string pipeline;
      for (int i = 0; i < kDepth; ++i) {
        const char kind = kinds[(c + i + round) % 4];
        const std::string seq = std::to_string(c) + "-" + std::to_string(round) + "-" + std::to_string(i);
        const std::string url = std::string("/") + kind + "/" + seq + std::string((c * 7 + i) % 40, 'p');
        const std::string host_name = "h" + std::to_string(i);
        const std::string cookie = (i + round) % 3 == 0 ? long_cookie : (i % 2 ? "k=" + seq : "");
        pipeline += "GET " + url + " HTTP/1.1\r\nHost: " + host_name + "\r\n";
        if (!cookie.empty()) pipeline += "Cookie: " + cookie + "\r\n";
        pipeline += "\r\n";
        if (kind == 's') {
          expected[c].push_back("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        } else if (kind == 'f') {
          expected[c].push_back(
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 3000\r\n\r\n" +
              file_body);
        } else {
          const std::string body = url + "|" + host_name + "|" + cookie;
          expected[c].push_back("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nX-Seq: " + url.substr(3) + "\r\n\r\n" + body);
        }
      }
      ASSERT_TRUE(conns[c]->send(pipeline));
    }
    for (int c = 0; c < kConns; ++c) {
      for (int i = 0; i < kDepth; ++i) {
        SCOPED_TRACE("connection " + std::to_string(c) + ", round " + std::to_string(round) + ", request " +
                     std::to_string(i));
        const std::string got = conns[c]->read_response();
        if (got != expected[c][i]) {
          ADD_FAILURE() << "got " << got.substr(0, 200) << "\nwanted " << expected[c][i].substr(0, 200);
          return;
        }
      }
    }
  }
  EXPECT_EQ(0, refused.load());
  host.stop();
}

// The stop, from a host thread or from a loop thread that is not loop 0, ends every loop while
// connections on all of them are idle, mid-request or waiting for an answer; the run returns.
TEST_F(Loops, StopFromAnyThreadEndsEveryLoop) {
  for (bool from_loop : {false, true}) {
    SCOPED_TRACE(from_loop ? "stop from a loop thread" : "stop from a host thread");
    std::atomic<bool> stop_asked{false};
    pt::LoopServer* s = start(kLoops, [&](http_request* request) {
      seen->request(request);
      std::string target(request->url ? request->url : "");
      if (target == "/stop" && request->id % static_cast<int32_t>(kLoops) != 0) {
        stop_asked = true;
        http_server_stop(current.load());
        return 0;
      }
      if (target == "/wait") return 0;  // never answered: the stop cuts it
      return http_response_status(current.load(), request->id, 200, "OK", nullptr, _end_noted, nullptr);
    });
    ASSERT_TRUE(s->running());
    std::vector<std::unique_ptr<pt::RawClient>> conns;
    for (int i = 0; i < 16; ++i) {
      conns.push_back(std::make_unique<pt::RawClient>(s->port()));
      if (i % 3 == 0) conns.back()->send(kGet);                                     // answered, then idle
      if (i % 3 == 1) conns.back()->send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n");  // waits
      if (i % 3 == 2) conns.back()->send("GET /half HTTP/1.1\r\n");                 // mid-head
    }
    EXPECT_TRUE(pt::wait_until([&] { return seen->thread_count() == kLoops; }));
    if (from_loop) {
      // Until one lands on a loop other than loop 0 (round-robin: within four).
      for (int i = 0; i < 8 && !stop_asked; ++i) {
        conns.push_back(std::make_unique<pt::RawClient>(s->port()));
        conns.back()->send("GET /stop HTTP/1.1\r\nHost: t\r\n\r\n");
        pt::wait_until([&] { return stop_asked.load(); }, 500);
      }
      ASSERT_TRUE(stop_asked);
    } else {
      http_server_stop(s->server());
    }
    std::atomic<bool> returned{false};
    std::thread joiner([&] {
      s->join();
      returned = true;
    });
    EXPECT_TRUE(pt::wait_until([&] { return returned.load(); }, 10000));
    joiner.join();
    for (auto& conn : conns) EXPECT_TRUE(conn->wait_closed());
    server_.reset();
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->threads.clear();
  }
}

// A stop asked for before the run: the run returns having stopped one loop, whatever the number
// of loops asked for (no other loop is made and stopped again), with nothing left behind.
TEST_F(Loops, StopBeforeTheRunStopsOneLoop) {
  for (uint32_t loops : {1u, 2u, kLoops}) {
    SCOPED_TRACE(loops);
    pt::log_capture_start();
    http_server* server = with_loops(pt::loopback_http_server(16), loops);
    ASSERT_NE(server, nullptr);
    http_server_stop(server);
    std::atomic<bool> returned{false};
    std::thread runner([&] {
      http_server_run(server, [](http_request*) { return 0; });
      returned = true;
    });
    EXPECT_TRUE(pt::wait_until([&] { return returned.load(); }, 10000));
    runner.join();
    EXPECT_EQ(pt::log_count("close server & stop loop"), 1);
    EXPECT_EQ(pt::log_count_prefix("http_server_run"), 0);
  }
}

// Two servers on one port range each get a port of their own, with one loop or several: only
// loop 0 listens, so the second server's bind fails and it takes the next port.
TEST_F(Loops, ServersOnOnePortRangeGetDifferentPorts) {
  for (uint32_t loops : {1u, kLoops}) {
    SCOPED_TRACE(loops);
    const uint16_t first = pt::test_port_base(), last = pt::test_port_last();
    uint16_t port_a = 0, port_b = 0;
    http_server* a = with_loops(http_server_init("127.0.0.1", first, last, 16, &port_a), kLoops);
    http_server* b = with_loops(http_server_init("127.0.0.1", first, last, 16, &port_b), loops);
    ASSERT_TRUE(a && b);
    EXPECT_NE(port_a, port_b);
    std::thread ta([&] { http_server_run(a, [](http_request*) { return 0; }); });
    std::thread tb([&] { http_server_run(b, [](http_request*) { return 0; }); });
    // Connections to each port reach their own server (the count sums its loops).
    auto count = [](http_server* server) {
      uint32_t n = 0;
      int32_t len = sizeof n;
      std::atomic<bool> got{false};
      struct call {
        http_server* server;
        uint32_t* n;
        int32_t* len;
        std::atomic<bool>* got;
      } c{server, &n, &len, &got};
      http_async_call(
          server,
          [](void* p) {
            auto* c = static_cast<call*>(p);
            http_get_opt(HTTP_OPT_LEVEL_SERVER, c->server, HTTP_OPT_CLIENT_COUNT, c->n, c->len);
            c->got->store(true);
          },
          &c);
      pt::wait_until([&] { return got.load(); });
      return n;
    };
    {
      std::vector<std::unique_ptr<pt::RawClient>> to_a, to_b;
      for (int i = 0; i < 8; ++i) to_a.push_back(std::make_unique<pt::RawClient>(port_a));
      for (int i = 0; i < 3; ++i) to_b.push_back(std::make_unique<pt::RawClient>(port_b));
      EXPECT_TRUE(pt::wait_until([&] { return count(a) == 8 && count(b) == 3; }));
    }
    http_server_stop(a);
    http_server_stop(b);
    ta.join();
    tb.join();
  }
}

// Options: the number of loops is set before the run only; a level-0 option set on a loop thread
// reaches every loop (a Date line on connections of all four), and the cap applies per loop.
TEST_F(Loops, OptionsReachEveryLoop) {
  pt::LoopServer* s = start(kLoops, answer_ok);
  ASSERT_TRUE(s->running());
  uint32_t loops = 0;
  int32_t len = sizeof loops;
  s->on_loop([&] {
    uint32_t two = 2;
    EXPECT_EQ(-1, http_set_opt(HTTP_OPT_LEVEL_SERVER, s->server(), HTTP_OPT_LOOPS, &two, sizeof two));
    EXPECT_EQ(0, http_get_opt(HTTP_OPT_LEVEL_SERVER, s->server(), HTTP_OPT_LOOPS, &loops, &len));
  });
  EXPECT_EQ(kLoops, loops);
  EXPECT_EQ(0, s->set_server_option(HTTP_OPT_DATE, 1));
  // The other loops take it on their next turn; a request after that turn sees it.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<pt::RawClient>> conns;
    for (uint32_t i = 0; i < kLoops; ++i) conns.push_back(std::make_unique<pt::RawClient>(s->port()));
    for (auto& conn : conns) {
      conn->send(kGet);
      std::string head = pt::head_of(conn->read_response());
      EXPECT_NE(std::string::npos, head.find("\r\nDate: ")) << head;
    }
  }
  // A cap of 4 over 4 loops: one connection each; newcomers evict the idle one of their loop.
  // A connection counts as idle only once its loop has seen its response written, which may come
  // after the client read it: a newcomer that meets a loop still busy is refused, and tries again.
  EXPECT_EQ(0, s->set_server_option(HTTP_OPT_MAX_CLIENTS, 4));
  std::vector<std::unique_ptr<pt::RawClient>> idle;
  for (int i = 0; i < 12; ++i) {
    std::string status;
    for (int attempt = 0; attempt < 20 && status.empty(); ++attempt) {
      idle.push_back(std::make_unique<pt::RawClient>(s->port()));
      idle.back()->send(kGet);
      status = pt::status_line(idle.back()->read_response());
    }
    EXPECT_EQ("HTTP/1.1 200 OK", status);
  }
  EXPECT_TRUE(pt::wait_until([&] { return s->client_count() == 4; })) << s->client_count();
}

// HTTPS over four loops: every handshake and answer on the connection's own loop.
TEST_F(Loops, HttpsOverSeveralLoops) {
  pt::Pem root = pt::make_root("loops root");
  pt::Pem leaf = pt::make_cert(root, "localhost", false);
  http_server* server = with_loops(pt::https_loopback_server(leaf.cert, leaf.key, 64), kLoops);
  ASSERT_NE(nullptr, server);
  current = server;
  server_ = std::make_unique<pt::LoopServer>(server, answer_ok);
  constexpr int kConns = 16;
  std::vector<std::unique_ptr<pt::TlsClient>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<pt::TlsClient>(server_->port(), root.cert));
    ASSERT_TRUE(conns.back()->handshake());
  }
  for (int r = 0; r < 2; ++r) {
    for (auto& conn : conns) ASSERT_TRUE(conn->write(kGet));
    for (auto& conn : conns) EXPECT_EQ("HTTP/1.1 200 OK", pt::status_line(conn->read_response()));
  }
  std::lock_guard<std::mutex> lock(seen->mutex);
  EXPECT_EQ(kLoops, seen->threads.size());
  for (auto& [conn, threads] : seen->threads_of_connection) EXPECT_EQ(1u, threads.size());
}

}  // namespace

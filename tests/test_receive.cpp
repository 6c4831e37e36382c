// The receive state machine over the wire: head mode, tokens split across reads, bytes after a
// message that ends the connection, pipelined requests, keep-alive and the idle timer.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/conn.h"
#include "http/request.h"
#include "http/http_server.h"
#include "support/harness.h"
#include "support/net.h"

namespace {

// What the handler saw of each request (copied, since the record is lent for the call).
struct Taken {
  int32_t id;
  std::string url;
  std::string host;
  std::string raw;
  uint8_t connection;
};

struct Recorder : pt::Collected<Taken> {
  void add(http_request* r) {
    Collected::add(Taken{r->id, r->url ? r->url : "", r->host ? r->host : "", r->raw_headers ? r->raw_headers : "",
                         r->connection});
  }
};

// The only client of the server (null when none is listed); loop thread.
http_client* only_client(http_server* server) {
  if (list_empty(&server->clients)) return nullptr;
  return list_entry(server->clients.next, http_client, link);
}

// Polls on the loop thread until pred holds for the server's only client.
bool wait_for_client(pt::LoopServer& s, const std::function<bool(http_client*)>& pred) {
  return pt::wait_until([&] {
    bool ok = false;
    s.on_loop([&] {
      http_client* client = only_client(s.server());
      ok = client && pred(client);
    });
    return ok;
  });
}

int32_t answer(http_server* server, int32_t id) {
  return http_response_status(server, id, 200, "OK", nullptr, nullptr, nullptr);
}

struct LogCapture {
  LogCapture() { pt::log_capture_start(); }
};

// A server whose handler records every request, one client connected to it.  With keepalive_ms
// the handler sets the connection's keep-alive time-out first; with answer_at_once it answers
// 200 OK itself.
struct Recording : LogCapture {
  explicit Recording(std::optional<int32_t> keepalive_ms = std::nullopt, bool answer_at_once = false)
      : s([this, keepalive_ms, answer_at_once](http_request* r) {
          if (keepalive_ms) pt::set_keepalive(r, *keepalive_ms);
          rec.add(r);
          if (answer_at_once) answer(s.server(), r->id);
          return 0;
        }),
        c(s.port()) {}
  Recorder rec;
  pt::LoopServer s;
  pt::RawClient c;
};

const char* const kOkLine = "HTTP/1.1 200 OK";

TEST(Receive, BlankLinesBeforeARequest) {
  Recording fx;
  ASSERT_TRUE(fx.c.send("\r\n\r\n\r\n"));
  // Read and parsed: still listed, no request yet, and reading on.
  ASSERT_TRUE(wait_for_client(fx.s, [](http_client* client) { return !client->request && client->recv_pending; }));
  ASSERT_TRUE(fx.c.send("GET /after-blank HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(pt::wait_until([&] { return fx.rec.size() == 1; }));
  EXPECT_EQ(fx.rec.at(0).url, "/after-blank");
  answer(fx.s.server(), fx.rec.at(0).id);
  EXPECT_EQ(pt::status_line(fx.c.read_response()), kOkLine);
}

// The target, a header name and a header value each cut between two writes, each write read on
// its own: every one is captured whole and the raw header text is as if nothing had been cut.
TEST(Receive, TokensSplitAcrossWrites) {
  Recording fx;
  // Waits until the server has parsed what was sent, as seen by `probe` on the loop thread.
  auto parsed = [&](const std::function<bool(http_request*)>& probe) {
    return wait_for_client(fx.s, [&](http_client* client) { return client->request && probe(client->request); });
  };
  ASSERT_TRUE(fx.c.send("GET /sp"));
  ASSERT_TRUE(parsed([](http_request* r) { return r->url && std::string(r->url) == "/sp"; }));
  ASSERT_TRUE(fx.c.send("lit/target HTTP/1.1\r\nHo"));
  ASSERT_TRUE(parsed([](http_request* r) { return r->raw_headers && std::string(r->raw_headers) == "Ho:"; }));
  ASSERT_TRUE(fx.c.send("st: exam"));
  ASSERT_TRUE(
      parsed([](http_request* r) { return r->raw_headers && std::string(r->raw_headers) == "Host:exam\r\n"; }));
  ASSERT_TRUE(fx.c.send("ple.test\r\nConnection: Keep-"));
  ASSERT_TRUE(parsed([](http_request* r) {
    return r->raw_headers && std::string(r->raw_headers) == "Host:example.test\r\nConnection:Keep-\r\n";
  }));
  ASSERT_TRUE(fx.c.send("Alive\r\n\r\n"));
  ASSERT_TRUE(pt::wait_until([&] { return fx.rec.size() == 1; }));
  Taken t = fx.rec.at(0);
  EXPECT_EQ(t.url, "/split/target");
  EXPECT_EQ(t.host, "example.test");
  EXPECT_EQ(t.connection, 1);
  EXPECT_EQ(t.raw, "Host:example.test\r\nConnection:Keep-Alive\r\n");
  answer(fx.s.server(), t.id);
  EXPECT_EQ(pt::status_line(fx.c.read_response()), kOkLine);
}

TEST(Receive, BytesAfterAMessageThatEndsTheConnection) {
  Recording fx;
  ASSERT_TRUE(fx.c.send("GET /one HTTP/1.0\r\n\r\nGET /two HTTP/1.0\r\n\r\n"));
  std::string seen;
  EXPECT_TRUE(fx.c.wait_closed(3000, &seen));
  EXPECT_EQ(seen, "");
  EXPECT_EQ(fx.rec.size(), 1u);
  EXPECT_EQ(pt::log_count("_on_recv_result, parse http message error, code: 1", 0), 1);
}

// Head mode reads nothing after the head: bytes the peer sends meanwhile wait in the socket, and
// with the default keep-alive time-out of 0 the connection closes after the answer, even when the
// request asked for Keep-Alive.
TEST(Receive, HeadModeStopsReadingUntilAnswered) {
  Recording fx;
  ASSERT_TRUE(fx.c.send("GET /wait HTTP/1.1\r\nHost: a\r\nConnection: Keep-Alive\r\n\r\n"));
  ASSERT_TRUE(pt::wait_until([&] { return fx.rec.size() == 1; }));
  ASSERT_TRUE(fx.c.send("not http at all\r\n\r\n"));
  bool reading = true;
  fx.s.on_loop([&] {
    http_client* client = only_client(fx.s.server());
    reading = !client || client->recv_pending || recv_body_mode(client);
  });
  EXPECT_FALSE(reading);
  EXPECT_EQ(fx.rec.at(0).connection, 1);
  // Answered from this (non-loop) thread.
  EXPECT_EQ(answer(fx.s.server(), fx.rec.at(0).id), 0);
  std::string response = fx.c.read_response();
  EXPECT_EQ(pt::head_of(response), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(fx.c.wait_closed());
  EXPECT_EQ(pt::log_count_prefix("_on_recv_result, parse http message error"), 0);
}

// With a keep-alive time-out the connection carries the next request; the finished request is
// released, and the idle connection closes when the time-out passes.
TEST(Receive, KeepAliveThenIdleTimeout) {
  Recording fx(200, /*answer_at_once=*/true);
  ASSERT_TRUE(fx.c.send("GET /1 HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(pt::status_line(fx.c.read_response()), kOkLine);
  // Released once the last write has completed (the peer may see the bytes a little earlier).
  EXPECT_TRUE(pt::wait_until([&] {
    bool found = true;
    fx.s.on_loop([&] { found = find_request(fx.s.server(), fx.rec.at(0).id) != nullptr; });
    return !found;
  }));
  ASSERT_TRUE(fx.c.send("GET /2 HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(pt::status_line(fx.c.read_response()), kOkLine);
  ASSERT_EQ(fx.rec.size(), 2u);
  EXPECT_EQ(fx.rec.at(1).id, fx.rec.at(0).id + 1);
  EXPECT_TRUE(fx.c.wait_closed());
  EXPECT_TRUE(pt::log_wait("close client"));
}

TEST(Receive, NegativeKeepAliveNeverExpires) {
  Recording fx(-1, /*answer_at_once=*/true);
  ASSERT_TRUE(fx.c.send("GET /1 HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(pt::status_line(fx.c.read_response()), kOkLine);
  uint64_t due_in = 0;
  ASSERT_TRUE(wait_for_client(fx.s, [&](http_client* client) {
    uv_timer_t* idle = client->idle_handle;
    if (idle && uv_is_active(reinterpret_cast<uv_handle_t*>(idle))) due_in = uv_timer_get_due_in(idle);
    return due_in != 0;
  }));
  EXPECT_GT(due_in, static_cast<uint64_t>(INT32_MAX));
  fx.c.close();
  ASSERT_TRUE(pt::log_wait("close client"));
}

// A peer that ends its side after the whole body, while body mode reads on: the connection closes
// and the answer is lost.
TEST(Receive, PeerClosesAfterTheBodyWhileBodyModeReads) {
  pt::log_capture_start();
  std::atomic<int> ends{0};
  static std::atomic<int>* end_count;
  end_count = &ends;
  pt::LoopServer* loop = nullptr;
  pt::LoopServer s([&](http_request* r) {
    http_start_recv_buf(
        loop->server(), r->id, [](http_request*, uv_buf_t*) { return 0; },
        [](http_request*, int32_t) -> int32_t {
          ++*end_count;
          return 0;
        },
        nullptr);
    return 0;
  });
  loop = &s;
  pt::RawClient c(s.port());
  ASSERT_TRUE(c.send("POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody"));
  ASSERT_TRUE(pt::wait_until([&] { return ends == 1; }));
  ASSERT_EQ(shutdown(c.fd(), SHUT_WR), 0);
  std::string seen;
  EXPECT_TRUE(c.wait_closed(3000, &seen));
  EXPECT_EQ(seen, "");
  EXPECT_EQ(ends, 1);
}

// Requests pipelined in one block are taken one after the other: the next one's handler runs only
// once the answer to the one before has gone out, and the answers arrive in order.
TEST(Receive, PipelinedRequestsInOneBlock) {
  Recording fx(200);
  ASSERT_TRUE(fx.c.send(
      "GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\nGET /c HTTP/1.1\r\nHost: a\r\n\r\n"));
  const char* urls[] = {"/a", "/b", "/c"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(urls[i]);
    ASSERT_TRUE(pt::wait_until([&] { return fx.rec.size() == i + 1; }));
    fx.s.on_loop([] {});
    EXPECT_EQ(fx.rec.size(), i + 1);  // the next waits for this answer
    EXPECT_EQ(fx.rec.at(i).url, urls[i]);
    EXPECT_EQ(fx.rec.at(i).id, static_cast<int32_t>(i + 1));
    http_response_status(fx.s.server(), fx.rec.at(i).id, 200 + static_cast<int32_t>(i), "Fine", nullptr, nullptr,
                         nullptr);
    std::string response = fx.c.read_response();
    EXPECT_EQ(pt::head_of(response), "HTTP/1.1 " + std::to_string(200 + i) + " Fine\r\nContent-Length: 0\r\n\r\n");
  }
  EXPECT_TRUE(fx.c.wait_closed());  // idle after the last answer
}

// The same with files started inside the handler: a file response exists before the writer
// takes it, and the request behind must still wait for it.
TEST(Receive, PipelinedFileRequestsAnsweredInOrder) {
  pt::log_capture_start();
  std::string a = pt::write_temp_file("pipe-a.txt", "first file\n");
  std::string b = pt::write_temp_file("pipe-b.txt", "second\n");
  Recorder rec;
  pt::LoopServer* loop = nullptr;
  pt::LoopServer s([&](http_request* r) {
    pt::set_keepalive(r, 2000);
    rec.add(r);
    http_file_send_start(loop->server(), r->id, std::string(r->url) == "/b" ? b.c_str() : a.c_str(), nullptr,
                         nullptr);
    return 0;
  });
  loop = &s;
  pt::RawClient c(s.port());
  ASSERT_TRUE(
      c.send("GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\nGET /a HTTP/1.1\r\nHost: "
             "a\r\nConnection: close\r\n\r\n"));
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) bodies.push_back(pt::body_of(c.read_response()));
  EXPECT_EQ(bodies, (std::vector<std::string>{"first file\n", "second\n", "first file\n"}));
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec.at(2).id, 3);
  EXPECT_EQ(pt::log_count_prefix("_async_http_start_write_response"), 0);
}

// Without keep-alive the connection closes after the first answer: the requests behind it go
// with it, unparsed.
TEST(Receive, PipelinedRequestsWithoutKeepAlive) {
  Recording fx;
  ASSERT_TRUE(fx.c.send("GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(pt::wait_until([&] { return fx.rec.size() == 1; }));
  answer(fx.s.server(), fx.rec.at(0).id);
  std::string seen;
  EXPECT_TRUE(fx.c.wait_closed(3000, &seen));
  EXPECT_EQ(pt::head_of(seen), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(fx.rec.size(), 1u);
}

// Body mode reads the next request while the answer to the first is still going out: the second
// is taken at once, both are answered in order, and the second, being worked on, is not cut off by
// the idle timer.
TEST(Receive, BodyModeReadsTheNextRequestWhileAnswering) {
  pt::log_capture_start();
  std::string big(4 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  std::string path = pt::write_temp_file("receive-big.bin", big);
  Recorder rec;
  pt::LoopServer* loop = nullptr;
  pt::LoopServer s([&](http_request* r) {
    pt::set_keepalive(r, 100);
    rec.add(r);
    if (std::string(r->url) == "/1") {
      int32_t small = 4096;  // keeps the file response in flight while the peer does not read
      http_set_opt(HTTP_OPT_LEVEL_CLIENT, r->client, HTTP_OPT_SNDBUF, &small, sizeof small);
      http_start_recv_buf(loop->server(), r->id, nullptr, nullptr, nullptr);
      http_file_send_start(loop->server(), r->id, path.c_str(), nullptr, nullptr);
    }
    return 0;
  });
  loop = &s;
  pt::RawClient c(s.port());
  ASSERT_TRUE(c.send("POST /1 HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"));
  std::string first = c.recv_until("\r\n\r\n");
  ASSERT_EQ(pt::status_line(first), kOkLine);
  ASSERT_TRUE(c.send("GET /2 HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(pt::wait_until([&] { return rec.size() == 2; }));
  size_t head_len = pt::head_of(first).size();
  first += c.recv_exact(head_len + big.size() - first.size(), 10000);
  EXPECT_TRUE(pt::body_of(first) == big);
  bool idle = true;
  ASSERT_TRUE(wait_for_client(s, [&](http_client* client) {
    idle = client->idle_deadline != 0;
    // The first request has been released.
    return client->request && client->request->id == rec.at(1).id && !client->detached;
  }));
  EXPECT_FALSE(idle);
  answer(s.server(), rec.at(1).id);
  std::string second = c.read_response();
  EXPECT_EQ(pt::head_of(second), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // Now idle: the time-out ends the connection.
  EXPECT_TRUE(c.wait_closed());
}

}  // namespace

namespace {
// An idle keep-alive connection holds neither a receive buffer nor a head buffer: the receive
// waiting for the next request has none lent, the response head's went back with the response.
bool holds_no_buffer(http_client* client) {
  return !client->request && client->recv_pending && !client->head_inline && client->conn &&
         !client->conn->recv_lent;
}
}  // namespace

TEST(Receive, IdleConnectionHoldsNoBuffersAndTakesThemAgain) {
  Recording fx(60000, /*answer_at_once=*/true);
  ASSERT_TRUE(fx.c.send("GET /1 HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(pt::status_line(fx.c.read_response()), kOkLine);
  ASSERT_TRUE(wait_for_client(fx.s, holds_no_buffer));
  // A head in two blocks: between them the connection is back to holding nothing of the first.
  ASSERT_TRUE(fx.c.send("GET /sec"));
  ASSERT_TRUE(wait_for_client(fx.s, [](http_client* client) {
    return client->request && client->request->url && std::string(client->request->url) == "/sec" &&
           client->recv_pending && !client->conn->recv_lent;
  }));
  ASSERT_TRUE(fx.c.send("ond HTTP/1.1\r\nHost: b\r\n\r\n"));
  EXPECT_EQ(pt::status_line(fx.c.read_response()), kOkLine);
  ASSERT_EQ(fx.rec.size(), 2u);
  EXPECT_EQ(fx.rec.at(1).url, "/second");
  EXPECT_EQ(fx.rec.at(1).host, "b");
  ASSERT_TRUE(wait_for_client(fx.s, holds_no_buffer));
  // And a peer that closes while idle: its receive ends with no buffer to hand back.
  fx.c.close();
  EXPECT_TRUE(pt::log_wait("close client"));
}

// The connections of a server share their receive buffers: a buffer goes back between blocks and
// the next block of any connection may land in it.  A head cut across two blocks keeps nothing in
// the buffer its first part came in, which another connection's request fills meanwhile.
TEST(Receive, AHeadCutAcrossBlocksKeepsNothingInASharedBuffer) {
  struct TwoClients : LogCapture {
    TwoClients()
        : s([this](http_request* r) {
            pt::set_keepalive(r, 60000);
            rec.add(r);
            answer(s.server(), r->id);
            return 0;
          }),
          a(s.port()),
          b(s.port()) {}
    Recorder rec;
    pt::LoopServer s;
    pt::RawClient a;
    pt::RawClient b;
  } fx;
  const std::string cut = "GET /first-half-of-a-long-target";
  ASSERT_TRUE(fx.a.send(cut));
  ASSERT_TRUE(pt::wait_until([&] {
    bool parsed = false;
    fx.s.on_loop([&] {
      http_server* server = fx.s.server();
      for (list_node* n = server->clients.next; n != &server->clients; n = n->next) {
        http_client* client = list_entry(n, http_client, link);
        if (client->request && client->request->url && cut.compare(4, std::string::npos, client->request->url) == 0)
          parsed = true;
      }
    });
    return parsed;
  }));
  ASSERT_TRUE(
      fx.b.send("GET /xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx HTTP/1.1\r\nHost: bbbbbbbb\r\n\r\n"));
  EXPECT_EQ(pt::status_line(fx.b.read_response()), kOkLine);
  ASSERT_TRUE(fx.a.send("-and-the-rest HTTP/1.1\r\nHost: aaaa\r\n\r\n"));
  EXPECT_EQ(pt::status_line(fx.a.read_response()), kOkLine);
  ASSERT_EQ(fx.rec.size(), 2u);
  EXPECT_EQ(fx.rec.at(1).url, "/first-half-of-a-long-target-and-the-rest");
  EXPECT_EQ(fx.rec.at(1).host, "aaaa");
  EXPECT_EQ(fx.rec.at(1).raw.find("bbbb"), std::string::npos);
}

// Request bodies over the wire: http_start_recv_buf from the handler and from other threads,
// pieces and their end, bytes that came before reception started, chunked bodies, and the
// library's own answers after the end.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/conn.h"
#include "http/request.h"
#include "http/http_server.h"
#include "support/certs.h"
#include "support/harness.h"
#include "support/net.h"
#include "support/tls_client.h"

namespace {

// What the body callbacks saw; they run on the loop thread, the test reads from its own.
struct Seen {
  std::mutex mutex;
  std::string body;
  std::vector<size_t> pieces;
  std::vector<int32_t> ends;
  std::vector<int32_t> end_ids;
  std::vector<void*> end_user_data;
  std::vector<uint64_t> end_received;
  std::vector<int32_t> end_states;
  bool end_inside_parse = false;
  bool on_loop_thread = true;
  int32_t end_result = 0;  // what on_end returns
  http_server* server = nullptr;
  std::atomic<int32_t> last_id{0};
  std::atomic<int> handled{0};

  // Forgets what was seen; `result` is what on_end returns from now on (1: the library answers).
  void reset(http_server* s, int32_t result = 0) {
    std::lock_guard<std::mutex> lock(mutex);
    body.clear();
    pieces.clear();
    ends.clear();
    end_ids.clear();
    end_user_data.clear();
    end_received.clear();
    end_states.clear();
    end_inside_parse = false;
    on_loop_thread = true;
    end_result = result;
    server = s;
    last_id = 0;
    handled = 0;
  }
  size_t end_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return ends.size();
  }
  std::string got() {
    std::lock_guard<std::mutex> lock(mutex);
    return body;
  }
};
Seen seen;
int user_token;  // its address is the user data handed around

int on_data(http_request* request, uv_buf_t* piece) {
  std::lock_guard<std::mutex> lock(seen.mutex);
  seen.body.append(piece->base, piece->len);
  seen.pieces.push_back(piece->len);
  if (!is_loop_thread(seen.server)) seen.on_loop_thread = false;
  (void)request;
  return 0;
}

int32_t on_end(http_request* request, int32_t status) {
  std::lock_guard<std::mutex> lock(seen.mutex);
  seen.ends.push_back(status);
  seen.end_ids.push_back(request->id);
  seen.end_user_data.push_back(request->user_data);
  seen.end_received.push_back(request->body_received);
  seen.end_states.push_back(request->state);
  if (request->client) seen.end_inside_parse = request->client->parse_begin != nullptr;
  if (!is_loop_thread(seen.server)) seen.on_loop_thread = false;
  return seen.end_result;
}

// A server whose handler takes every request, notes its id and, when `start_inside` is set, asks
// for the body right away.
struct BodyServer {
  bool start_inside;
  pt::LoopServer loop;
  explicit BodyServer(bool inside)
      : start_inside(inside), loop([this](http_request* r) {
          seen.last_id = r->id;
          if (start_inside) http_start_recv_buf(loop.server(), r->id, on_data, on_end, &user_token);
          ++seen.handled;
          return 0;
        }) {
    seen.reset(loop.server());
  }
  http_server* server() { return loop.server(); }
  // Waits until the loop has finished whatever it was parsing.
  void settle() {
    loop.on_loop([] {});
  }
};

// The body came whole and its end was reported once, with 0 and every byte counted.
void expect_whole_body(const std::string& body) {
  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_EQ(seen.body, body);
  ASSERT_EQ(seen.ends.size(), 1u);
  EXPECT_EQ(seen.ends[0], 0);
  EXPECT_EQ(seen.end_received[0], body.size());
}

void answer(http_server* server, int32_t id, int32_t code, const char* reason) {
  http_response_status(server, id, code, reason, nullptr, nullptr, nullptr);
}

TEST(Body, StartInsideHandlerWithHeadAndBodyInOneBlock) {
  pt::log_capture_start();
  BodyServer s(true);
  pt::RawClient c(s.loop.port());
  ASSERT_TRUE(c.send("POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789"));
  ASSERT_TRUE(pt::wait_until([] { return seen.end_count() == 1; }));
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.body, "0123456789");
    EXPECT_EQ(seen.ends[0], 0);
    EXPECT_EQ(seen.end_received[0], 10u);
    EXPECT_EQ(seen.end_states[0], REQ_DONE);
    EXPECT_EQ(seen.end_user_data[0], &user_token);
    EXPECT_TRUE(seen.end_inside_parse);  // delivered within the parse that ran the handler
    EXPECT_TRUE(seen.on_loop_thread);
  }
  answer(s.server(), seen.last_id, 204, "No Content");
  EXPECT_EQ(pt::status_line(c.read_response()), "HTTP/1.1 204 No Content");
  EXPECT_TRUE(c.wait_closed());
  EXPECT_EQ(seen.end_count(), 1u);
}

// Reception started from another thread after the head came with part, or all, of the body: every
// byte reaches the data callback in order, and the end comes once.
TEST(Body, StartFromAnotherThreadAfterBodyBytesArrived) {
  struct Case {
    const char* name;
    std::string first;   // sent with the head
    std::string second;  // sent after reception started
  } cases[] = {
      {"part before", "hello ", "world"},
      {"all before", "hello world", ""},
      {"none before", "", "hello world"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    pt::log_capture_start();
    BodyServer s(false);
    pt::RawClient c(s.loop.port());
    ASSERT_TRUE(c.send("PUT /p HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\n" + k.first));
    ASSERT_TRUE(pt::wait_until([] { return seen.handled == 1; }));
    s.settle();
    EXPECT_EQ(http_start_recv_buf(s.server(), seen.last_id, on_data, on_end, &user_token), 0);
    if (!k.second.empty()) {
      s.settle();
      ASSERT_TRUE(c.send(k.second));
    }
    ASSERT_TRUE(pt::wait_until([] { return seen.end_count() == 1; }));
    s.settle();
    expect_whole_body("hello world");
    EXPECT_TRUE(seen.on_loop_thread);
  }
}

// A request without a body still ends: on_recv_end hears 0 (0 bytes of 0) once, on the loop
// thread, from a turn after the one that started reception, whoever started it; body mode reads on.
TEST(Body, BodyWithoutBytesReportsItsEndOnALaterTurn) {
  enum start_from { HANDLER, LOOP, OTHER_THREAD };
  struct Case {
    const char* name;
    const char* request;
    start_from from;
  } cases[] = {
      {"GET from the handler", "GET /nobody HTTP/1.1\r\nHost: h\r\n\r\n", HANDLER},
      {"Content-Length 0 from the handler", "POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", HANDLER},
      {"POST without a length from the loop", "POST /e HTTP/1.1\r\nHost: h\r\n\r\n", LOOP},
      {"GET from the loop", "GET /l HTTP/1.1\r\nHost: h\r\n\r\n", LOOP},
      {"Content-Length 0 from another thread", "PUT /e HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
       OTHER_THREAD},
      {"HTTP/1.0 POST without a length from another thread", "POST /e HTTP/1.0\r\n\r\n", OTHER_THREAD},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    pt::log_capture_start();
    BodyServer s(k.from == HANDLER);
    pt::RawClient c(s.loop.port());
    ASSERT_TRUE(c.send(k.request));
    ASSERT_TRUE(pt::wait_until([] { return seen.handled == 1; }));
    if (k.from == LOOP) {
      size_t ends_after_call = 9;
      int32_t result = -9;
      s.loop.on_loop([&] {
        result = http_start_recv_buf(s.server(), seen.last_id, on_data, on_end, &user_token);
        ends_after_call = seen.end_count();
      });
      EXPECT_EQ(result, 0);
      EXPECT_EQ(ends_after_call, 0u);  // not inside the call
    } else if (k.from == OTHER_THREAD) {
      EXPECT_EQ(http_start_recv_buf(s.server(), seen.last_id, on_data, on_end, &user_token), 0);
    }
    ASSERT_TRUE(pt::wait_until([] { return seen.end_count() == 1; }));
    bool body_mode = false;
    s.loop.on_loop([&] {
      http_request* r = find_request(s.server(), seen.last_id);
      body_mode = r && recv_body_mode(r->client);
    });
    EXPECT_TRUE(body_mode);
    {
      std::lock_guard<std::mutex> lock(seen.mutex);
      EXPECT_EQ(seen.ends[0], 0);
      EXPECT_EQ(seen.end_received[0], 0u);
      EXPECT_EQ(seen.end_ids[0], seen.last_id.load());
      EXPECT_EQ(seen.end_user_data[0], &user_token);
      EXPECT_EQ(seen.end_states[0], REQ_DONE);
      EXPECT_FALSE(seen.end_inside_parse);
      EXPECT_TRUE(seen.on_loop_thread);
      EXPECT_TRUE(seen.pieces.empty());
    }
    answer(s.server(), seen.last_id, 200, "OK");
    EXPECT_EQ(pt::status_line(c.read_response()), "HTTP/1.1 200 OK");
    EXPECT_TRUE(c.wait_closed());
    EXPECT_EQ(seen.end_count(), 1u);
  }
}

// The whole body came with the head and reception starts later on the loop thread: the data is
// handed over, and the end is told once, from a later turn.
TEST(Body, BodyCompleteBeforeTheStartEndsOnce) {
  pt::log_capture_start();
  BodyServer s(false);
  pt::RawClient c(s.loop.port());
  ASSERT_TRUE(c.send("POST /all HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"));
  ASSERT_TRUE(pt::wait_until([] { return seen.handled == 1; }));
  s.settle();
  size_t ends_after_call = 9;
  s.loop.on_loop([&] {
    EXPECT_EQ(http_start_recv_buf(s.server(), seen.last_id, on_data, on_end, &user_token), 0);
    ends_after_call = seen.end_count();
  });
  EXPECT_EQ(ends_after_call, 0u);
  ASSERT_TRUE(pt::wait_until([] { return seen.end_count() == 1; }));
  s.settle();
  expect_whole_body("hello");
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.end_states[0], REQ_DONE);
  }
  answer(s.server(), seen.last_id, 204, "No Content");
  EXPECT_EQ(pt::status_line(c.read_response()), "HTTP/1.1 204 No Content");
  EXPECT_EQ(seen.end_count(), 1u);
}

// Reception is started once per request: a second start is refused and changes nothing (the
// first end is still told once, and only to the first callback).
TEST(Body, SecondStartIsRefused) {
  pt::log_capture_start();
  BodyServer s(true);
  pt::RawClient c(s.loop.port());
  ASSERT_TRUE(c.send("POST /twice HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nab"));
  ASSERT_TRUE(pt::wait_until([] { return seen.got() == "ab"; }));
  static std::atomic<int> second_ends{0};
  second_ends = 0;
  auto second_end = [](http_request* r, int32_t status) -> int32_t {
    EXPECT_EQ(status, -1);
    EXPECT_EQ(r->id, 0);
    ++second_ends;
    return 0;
  };
  int32_t on_loop_result = 0;
  s.loop.on_loop(
      [&] { on_loop_result = http_start_recv_buf(s.server(), seen.last_id, on_data, second_end, nullptr); });
  EXPECT_EQ(on_loop_result, -1);
  EXPECT_EQ(
      pt::log_count("http_start_recv_buf, reception already started, req-id=" + std::to_string(seen.last_id), 0),
      1);
  // From another thread the call was queued: the refusal reaches its own end callback.
  EXPECT_EQ(http_start_recv_buf(s.server(), seen.last_id, on_data, second_end, nullptr), 0);
  ASSERT_TRUE(pt::wait_until([] { return second_ends == 1; }));
  ASSERT_TRUE(c.send("cd"));
  ASSERT_TRUE(pt::wait_until([] { return seen.end_count() == 1; }));
  s.settle();
  expect_whole_body("abcd");
  EXPECT_EQ(second_ends, 1);
}

TEST(Body, ChunkedBodyInTwoReads) {
  pt::log_capture_start();
  BodyServer s(true);
  pt::RawClient c(s.loop.port());
  ASSERT_TRUE(c.send("POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"));
  ASSERT_TRUE(pt::wait_until([] { return seen.got() == "hello"; }));
  EXPECT_EQ(seen.end_count(), 0u);
  ASSERT_TRUE(c.send("6\r\n world\r\n0\r\n\r\n"));
  ASSERT_TRUE(pt::wait_until([] { return seen.end_count() == 1; }));
  uint64_t content_length = 1;
  s.loop.on_loop([&] {
    http_request* r = find_request(s.server(), seen.last_id);
    if (r) content_length = r->content_length;
  });
  EXPECT_EQ(content_length, 0u);
  expect_whole_body("hello world");
}

TEST(Body, ChunkedBodyBeforeReceptionStarted) {
  pt::log_capture_start();
  BodyServer s(false);
  pt::RawClient c(s.loop.port());
  ASSERT_TRUE(c.send(
      "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  ASSERT_TRUE(pt::wait_until([] { return seen.handled == 1; }));
  s.settle();
  seen.end_result = 1;
  EXPECT_EQ(http_start_recv_buf(s.server(), seen.last_id, on_data, on_end, nullptr), 0);
  ASSERT_TRUE(pt::wait_until([] { return seen.end_count() == 1; }));
  EXPECT_EQ(pt::status_line(c.read_response()), "HTTP/1.1 200 OK");
  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_EQ(seen.body, "hello world");
  EXPECT_EQ(seen.ends.size(), 1u);
}

TEST(Body, LargerThanOneReceiveBuffer) {
  pt::log_capture_start();
  BodyServer s(true);
  std::string body;
  for (int i = 0; i < 100000; ++i) body += static_cast<char>('a' + i % 26);
  pt::RawClient c(s.loop.port());
  ASSERT_TRUE(c.send("POST /big HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" + body));
  ASSERT_TRUE(pt::wait_until([] { return seen.end_count() == 1; }, 5000));
  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_EQ(seen.body == body, true);
  EXPECT_GT(seen.pieces.size(), 1u);
  size_t sum = 0;
  for (size_t n : seen.pieces) {
    EXPECT_LE(n, static_cast<size_t>(HTTP_RECV_BUF_SIZE));
    sum += n;
  }
  EXPECT_EQ(sum, 100000u);
  EXPECT_EQ(seen.end_received[0], 100000u);
}

// A host that refuses every body at its first piece, and answers 413 from that callback when
// answer_in_callback is set.
std::atomic<bool> answer_in_callback{false};
int refuse_data(http_request* request, uv_buf_t* piece) {
  on_data(request, piece);
  if (answer_in_callback)
    http_response_status(seen.server, request->id, 413, "Payload Too Large", nullptr, nullptr, nullptr);
  return 1;
}

// A non-zero return from on_recv_data refuses the rest of the body: no further piece, one end
// with HTTP_RECV_END_REFUSED, the host's 413 goes out with "Connection: close" although the
// connection would be kept, and the connection closes.  A body larger than the socket buffers
// is not read on: the client cannot send it all.
TEST(Body, RefusedUploadIsAnsweredAndTheConnectionCloses) {
  struct Case {
    const char* name;
    size_t size;
    bool answer_in_callback;
    bool start_in_handler;
  } cases[] = {
      {"small body, answered from on_recv_data", 10, true, true},
      {"body larger than the socket buffers, answered after the end", 32u << 20, false, true},
      {"large body answered from on_recv_data", 32u << 20, true, true},
      {"kept bytes refused, reception started from another thread", 10, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    pt::log_capture_start();
    pt::LoopServer server([&k](http_request* r) {
      pt::set_keepalive(r, 5000);
      seen.last_id = r->id;
      if (k.start_in_handler) http_start_recv_buf(seen.server, r->id, refuse_data, on_end, nullptr);
      ++seen.handled;
      return 0;
    });
    seen.reset(server.server());
    answer_in_callback = k.answer_in_callback;
    pt::RawClient c(server.port());
    std::string request = "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(k.size) + "\r\n\r\n" +
                          std::string(k.size, 'x');
    std::atomic<bool> sent_all{false};
    std::thread sender([&] { sent_all = c.send(request); });
    if (!k.start_in_handler) {
      ASSERT_TRUE(pt::wait_until([] { return seen.handled == 1; }));
      sender.join();
      server.on_loop([] {});
      EXPECT_EQ(http_start_recv_buf(server.server(), seen.last_id, refuse_data, on_end, nullptr), 0);
    }
    EXPECT_TRUE(pt::wait_until([] { return seen.end_count() == 1; }));
    if (!k.answer_in_callback) answer(server.server(), seen.last_id, 413, "Payload Too Large");
    std::string response = c.read_response();
    EXPECT_EQ(response, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(c.wait_closed());
    if (sender.joinable()) sender.join();
    if (k.size > (1u << 20)) {
      EXPECT_FALSE(sent_all);
    }
    server.stop();
    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_EQ(seen.pieces.size(), 1u);
    ASSERT_EQ(seen.ends.size(), 1u);
    EXPECT_EQ(seen.ends[0], HTTP_RECV_END_REFUSED);
    EXPECT_EQ(seen.end_received[0], seen.pieces[0]);
    EXPECT_TRUE(seen.on_loop_thread);
  }
}

TEST(Body, EndAskingForTheAnswerSends200) {
  pt::log_capture_start();
  BodyServer s(true);
  seen.end_result = 1;
  pt::RawClient c(s.loop.port());
  ASSERT_TRUE(c.send("POST /ok HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"));
  std::string response = c.read_response();
  EXPECT_EQ(pt::head_of(response), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c.wait_closed());
  EXPECT_EQ(seen.end_count(), 1u);
}

// The peer ends its side in the middle of the body: the end is reported with 0 and too few bytes,
// and a request for the answer gets 500.
TEST(Body, PeerClosesMidBody) {
  pt::log_capture_start();
  BodyServer s(true);
  seen.end_result = 1;
  pt::RawClient c(s.loop.port());
  ASSERT_TRUE(c.send("POST /cut HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789"));
  ASSERT_TRUE(pt::wait_until([] { return seen.got() == "0123456789"; }));
  ASSERT_EQ(shutdown(c.fd(), SHUT_WR), 0);
  std::string response = c.read_response();
  EXPECT_EQ(pt::head_of(response),
            "HTTP/1.1 500 Server Internal error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c.wait_closed());
  std::lock_guard<std::mutex> lock(seen.mutex);
  ASSERT_EQ(seen.ends.size(), 1u);
  EXPECT_EQ(seen.ends[0], 0);
  EXPECT_EQ(seen.end_received[0], 10u);
  EXPECT_EQ(pt::log_count("_on_recv_result, result=0, nread=0", 0), 1);
}

// The server ends a connection whose body is still coming: the host hears the end once, with what
// came so far, whichever way the connection goes.
TEST(Body, ServerSideCloseMidBodyReportsTheEndOnce) {
  enum Way { kStop, kAnswerFirst, kServerStop };
  for (Way way : {kStop, kAnswerFirst, kServerStop}) {
    SCOPED_TRACE(way);
    pt::log_capture_start();
    auto s = std::make_unique<BodyServer>(true);
    seen.end_result = 1;  // no answer can follow on a connection that is going
    pt::RawClient c(s->loop.port());
    ASSERT_TRUE(c.send("POST /cut HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789"));
    ASSERT_TRUE(pt::wait_until([] { return seen.got() == "0123456789"; }));
    http_server* server = s->server();
    int32_t id = seen.last_id;
    if (way == kStop) {
      EXPECT_EQ(http_stop_response(server, id), 0);
    } else if (way == kAnswerFirst) {
      // Answered before the body is in, on a connection that closes after the answer.
      http_response* rsp = http_create_response(server, id);
      rsp->status_code = 413;
      rsp->reason = "Payload Too Large";
      rsp->connection = 2;
      EXPECT_EQ(http_start_write_response(server, id, rsp, nullptr, nullptr, nullptr), 0);
    } else {
      s->loop.stop();
    }
    EXPECT_TRUE(c.wait_closed());
    EXPECT_TRUE(pt::wait_until([] { return seen.end_count() >= 1; }));
    s.reset();
    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_EQ(seen.ends.size(), 1u);
    EXPECT_EQ(seen.ends[0], 0);
    EXPECT_EQ(seen.end_received[0], 10u);
  }
}

TEST(Body, ParseErrorDuringTheBody) {
  pt::log_capture_start();
  BodyServer s(true);
  seen.end_result = 1;
  pt::RawClient c(s.loop.port());
  ASSERT_TRUE(c.send("POST /bad HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"));
  ASSERT_TRUE(pt::wait_until([] { return seen.got() == "abc"; }));
  ASSERT_TRUE(c.send("zz\r\n"));
  std::string response = c.read_response();
  EXPECT_EQ(pt::head_of(response),
            "HTTP/1.1 500 Server Internal error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c.wait_closed());
  std::lock_guard<std::mutex> lock(seen.mutex);
  ASSERT_EQ(seen.ends.size(), 1u);
  EXPECT_EQ(seen.ends[0], 1);
  EXPECT_EQ(pt::log_count("_on_recv_result, parse http message error, code: 1", 0), 1);
}

TEST(Body, UnknownRequestId) {
  pt::log_capture_start();
  BodyServer s(false);
  int32_t on_loop_result = 0;
  s.loop.on_loop([&] { on_loop_result = http_start_recv_buf(s.server(), 4242, on_data, on_end, &user_token); });
  EXPECT_EQ(on_loop_result, -1);
  EXPECT_EQ(pt::log_count("invalid request!", 0), 1);
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_EQ(seen.ends.size(), 1u);
    EXPECT_EQ(seen.ends[0], -1);
    EXPECT_EQ(seen.end_ids[0], 0);
    EXPECT_EQ(seen.end_user_data[0], &user_token);
  }
  // Without an end callback there is nothing to tell.
  s.loop.on_loop([&] { on_loop_result = http_start_recv_buf(s.server(), 4242, on_data, nullptr, nullptr); });
  EXPECT_EQ(on_loop_result, -1);

  // From another thread: 0 now, one report later on the loop thread.
  EXPECT_EQ(http_start_recv_buf(s.server(), 4243, on_data, on_end, &user_token), 0);
  ASSERT_TRUE(pt::wait_until([] { return seen.end_count() == 2; }));
  s.settle();
  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_EQ(seen.ends.size(), 2u);
  EXPECT_EQ(seen.ends[1], -1);
  EXPECT_EQ(seen.end_ids[1], 0);
  EXPECT_TRUE(seen.on_loop_thread);
  EXPECT_EQ(http_start_recv_buf(nullptr, 1, on_data, on_end, nullptr), -1);
}

// Body mode started by the first request of a kept-alive connection serves the second one too:
// no second receive is started, and its body arrives.
// Keeps the connection for 5 s and asks for every body from the handler.
int take_and_receive(http_request* r) {
  pt::set_keepalive(r, 5000);
  http_start_recv_buf(seen.server, r->id, on_data, on_end, nullptr);
  ++seen.handled;
  return 0;
}

TEST(Body, SecondRequestOnAKeptAliveConnection) {
  pt::log_capture_start();
  pt::LoopServer server(take_and_receive);
  seen.reset(server.server(), 1);
  pt::RawClient c(server.port());
  ASSERT_TRUE(c.send("POST /1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nfirst"));
  EXPECT_EQ(pt::status_line(c.read_response()), "HTTP/1.1 200 OK");
  ASSERT_TRUE(c.send("POST /2 HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\nsecond"));
  EXPECT_EQ(pt::status_line(c.read_response()), "HTTP/1.1 200 OK");
  EXPECT_EQ(seen.handled, 2);
  EXPECT_EQ(seen.got(), "firstsecond");
  EXPECT_EQ(seen.end_count(), 2u);
  EXPECT_EQ(pt::log_count_prefix("tcp_recv, uv_read_start fail"), 0);
}

// On a kept-alive connection whose first request turned body mode on, the next request's body
// keeps arriving before the host asks for it from another thread: body mode stops reading after
// one block of it, and every byte reaches the host once it asks.
TEST(Body, OffThreadStartWhileBodyModeReads) {
  pt::log_capture_start();
  pt::LoopServer server([](http_request* r) {
    pt::set_keepalive(r, 5000);
    seen.last_id = r->id;
    if (std::string(r->url) == "/first") http_start_recv_buf(seen.server, r->id, on_data, on_end, nullptr);
    ++seen.handled;
    return 0;
  });
  seen.reset(server.server(), 1);
  pt::RawClient c(server.port());
  ASSERT_TRUE(c.send("POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\n!"));
  EXPECT_EQ(pt::status_line(c.read_response()), "HTTP/1.1 200 OK");
  std::string body;
  for (int i = 0; i < 200000; ++i) body += static_cast<char>('A' + i % 23);
  ASSERT_TRUE(c.send("POST /second HTTP/1.1\r\nHost: a\r\nContent-Length: 200000\r\n\r\n" + body));
  ASSERT_TRUE(pt::wait_until([] { return seen.handled == 2; }));
  uint32_t kept = 0;
  ASSERT_TRUE(pt::wait_until([&] {
    bool stopped = false;
    server.on_loop([&] {
      http_request* r = find_request(server.server(), seen.last_id);
      stopped = r && r->client->recv == RECV_BODY_STOPPED;
      if (r) kept = r->client->early_body_len;
    });
    return stopped;
  }));
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, static_cast<uint32_t>(HTTP_RECV_BUF_SIZE));
  EXPECT_EQ(http_start_recv_buf(server.server(), seen.last_id, on_data, on_end, nullptr), 0);
  ASSERT_TRUE(pt::wait_until([] { return seen.end_count() == 2; }, 5000));
  EXPECT_EQ(pt::status_line(c.read_response()), "HTTP/1.1 200 OK");
  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_TRUE(seen.body == "!" + body);
  EXPECT_EQ(seen.end_received[1], 200000u);
}

// A request that waited behind another in body mode brings its body bytes with it: once it
// resumes, nothing more is read until its host asks for them, and they all arrive then.
TEST(Body, PipelinedBodyWaitsForItsHost) {
  pt::log_capture_start();
  pt::LoopServer server([](http_request* r) {
    pt::set_keepalive(r, 5000);
    seen.last_id = r->id;
    if (std::string(r->url) != "/second") http_start_recv_buf(seen.server, r->id, on_data, on_end, nullptr);
    ++seen.handled;
    return 0;
  });
  seen.reset(server.server(), 1);
  pt::RawClient c(server.port());
  ASSERT_TRUE(c.send("POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\n!"));
  EXPECT_EQ(pt::status_line(c.read_response()), "HTTP/1.1 200 OK");
  // Both come in one block of the body-mode receive: the second waits behind the first.
  ASSERT_TRUE(
      c.send("POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\n?"
             "POST /second HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(pt::status_line(c.read_response()), "HTTP/1.1 200 OK");
  ASSERT_TRUE(pt::wait_until([] { return seen.handled == 3; }));
  bool stopped = false;
  bool reading = true;
  server.on_loop([&] {
    http_request* r = find_request(server.server(), seen.last_id);
    stopped = r && r->client->recv == RECV_BODY_STOPPED && r->client->early_body_len == 5;
    reading = r && r->client->recv_pending;
  });
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(reading);
  EXPECT_EQ(http_start_recv_buf(server.server(), seen.last_id, on_data, on_end, nullptr), 0);
  EXPECT_EQ(pt::status_line(c.read_response()), "HTTP/1.1 200 OK");
  EXPECT_EQ(pt::log_count_prefix("tcp_recv, uv_read_start fail"), 0);
  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_EQ(seen.body, "!?hello");
  ASSERT_EQ(seen.ends.size(), 3u);
  EXPECT_EQ(seen.end_received[2], 5u);
}

// An HTTPS server on a system-chosen port with a leaf certificate issued by root.
http_server* https_server_for(const pt::Pem& root, const char* leaf_name) {
  pt::Pem leaf = pt::make_cert(root, leaf_name, false);
  return pt::https_loopback_server(leaf.cert, leaf.key);
}

// The same reception over TLS: a receive stays outstanding while the answer is written.
TEST(Body, OverTls) {
  pt::log_capture_start();
  pt::Pem root = pt::make_root("body root");
  http_server* https = https_server_for(root, "body leaf");
  ASSERT_NE(https, nullptr);
  pt::LoopServer server(https, [](http_request* r) {
    http_start_recv_buf(seen.server, r->id, on_data, on_end, nullptr);
    ++seen.handled;
    return 0;
  });
  seen.reset(server.server(), 1);
  pt::TlsClient c(server.port(), root.cert);
  ASSERT_TRUE(c.handshake());
  ASSERT_TRUE(c.write("POST /tls HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\nabcd"));
  ASSERT_TRUE(pt::wait_until([] { return seen.got() == "abcd"; }));
  ASSERT_TRUE(c.write("efgh"));
  std::string response = c.read_response();
  EXPECT_EQ(pt::head_of(response), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c.wait_closed());
  EXPECT_EQ(seen.got(), "abcdefgh");
  EXPECT_EQ(seen.end_count(), 1u);
}

// Several requests with bodies of a few receive blocks each on one kept-alive connection, the
// host asking for each body from its handler (inside the parse of the block that brought the
// head and the first body bytes), the rest following later: every byte arrives once, in order,
// never the bytes of an earlier block.  Over plain TCP and over TLS.
template <class Client, class Send>
void several_bodies_on_one_connection(Client& c, Send send) {
  std::string all;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::string body;
    for (int i = 0; i < 40000; ++i) body += static_cast<char>(' ' + (round * 7 + i) % 90);
    size_t before = all.size();
    ASSERT_TRUE(send(c, "POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 40000\r\n\r\n" + body.substr(0, 1000)));
    ASSERT_TRUE(pt::wait_until([&] { return seen.got().size() == before + 1000; }));
    ASSERT_TRUE(send(c, body.substr(1000)));
    std::string response = c.read_response();
    EXPECT_EQ(pt::head_of(response), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    all += body;
    ASSERT_EQ(seen.end_count(), static_cast<size_t>(round + 1));
  }
  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_TRUE(seen.body == all);
  for (int32_t end : seen.ends) EXPECT_EQ(end, 0);
}

TEST(Body, SeveralBodiesOnOneConnection) {
  pt::log_capture_start();
  pt::LoopServer server(take_and_receive);
  seen.reset(server.server(), 1);
  pt::RawClient c(server.port());
  several_bodies_on_one_connection(
      c, [](pt::RawClient& client, const std::string& bytes) { return client.send(bytes); });
}

TEST(Body, SeveralBodiesOnOneTlsConnection) {
  pt::log_capture_start();
  pt::Pem root = pt::make_root("bodies root");
  http_server* https = https_server_for(root, "bodies leaf");
  ASSERT_NE(https, nullptr);
  pt::LoopServer server(https, take_and_receive);
  seen.reset(server.server(), 1);
  pt::TlsClient c(server.port(), root.cert);
  ASSERT_TRUE(c.handshake());
  several_bodies_on_one_connection(
      c, [](pt::TlsClient& client, const std::string& bytes) { return client.write(bytes); });
}

}  // namespace

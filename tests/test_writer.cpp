// Response writing on the wire: heads, streamed pieces (from the loop thread and from others),
// cut pieces, end results, the guards against a second answer and unasked pieces, progress.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "portico.h"
#include "support/harness.h"

namespace {

constexpr const char* kGet = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";

struct EndCall {
  int32_t id;
  int result;
  void* user_data;
  std::thread::id thread;
};

struct Progress {
  uint64_t pos;
  uint64_t end;
  uint32_t rate;
};

// State shared by the callbacks (plain function pointers) and the test body.
std::mutex mu;
std::condition_variable cv;
pt::Collected<EndCall> ends;
std::vector<Progress> reports;
int asks = 0;
std::atomic<int32_t> last_id{0};
std::thread::id loop_thread;
http_server* g_server = nullptr;
std::function<void(http_request*, int)> on_ask;  // runs on the loop thread for each ask

void reset_state(http_server* server) {
  ends.clear();
  std::lock_guard<std::mutex> lock(mu);
  reports.clear();
  asks = 0;
  last_id = 0;
  g_server = server;
  on_ask = nullptr;
}

int record_end(http_request* request, int result) {
  ends.add(EndCall{request->id, result, request->user_data, std::this_thread::get_id()});
  return 0;
}

int record_ask(http_request* request) {
  int n;
  std::function<void(http_request*, int)> fn;
  {
    std::lock_guard<std::mutex> lock(mu);
    n = ++asks;
    fn = on_ask;
    cv.notify_all();
  }
  if (fn) fn(request, n);
  return 0;
}

int record_progress(http_request*, uint64_t pos, uint64_t end, uint32_t rate) {
  std::lock_guard<std::mutex> lock(mu);
  reports.push_back(Progress{pos, end, rate});
  return 0;
}

bool wait_asks(int n) {
  std::unique_lock<std::mutex> lock(mu);
  return cv.wait_for(lock, std::chrono::seconds(3), [&] { return asks >= n; });
}

int asks_now() {
  std::lock_guard<std::mutex> lock(mu);
  return asks;
}

// Takes every request and remembers its id; the answer comes from the test.
int take_request(http_request* request) {
  loop_thread = std::this_thread::get_id();
  last_id = request->id;
  return 0;
}

http_response* text_response(int64_t length) {
  http_response* r = http_create_response(g_server, last_id);
  r->status_code = 200;
  r->reason = "OK";
  r->content_type = "text/plain";
  r->content_length = length;
  return r;
}

std::string text_head(int64_t length, const char* connection = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(length) + "\r\n" +
         connection + "\r\n";
}
// The same head on a connection that closes after the response.
std::string closing_head(int64_t length) { return text_head(length, "Connection: close\r\n"); }

class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::log_capture_start();
    server_ = std::make_unique<pt::LoopServer>(take_request);
    ASSERT_TRUE(server_->running());
    reset_state(server_->server());
  }
  void TearDown() override {
    server_.reset();
    reset_state(nullptr);
  }
  // Connects and sends one request; waits until the handler took it.
  std::unique_ptr<pt::RawClient> request(const std::string& bytes = kGet) {
    auto c = std::make_unique<pt::RawClient>(server_->port());
    EXPECT_TRUE(c->connected());
    EXPECT_NE(pt::send_request(*c, bytes, last_id), 0);
    return c;
  }
  // Replaces the server by one whose handler is `handler`.
  void restart(pt::LoopServer::Handler handler) {
    server_.reset();
    server_ = std::make_unique<pt::LoopServer>(std::move(handler));
    ASSERT_TRUE(server_->running());
    reset_state(server_->server());
  }
  std::unique_ptr<pt::LoopServer> server_;
};

TEST_F(Writer, BodyInThreePiecesFromAnotherThread) {
  auto client = request();
  static char data[] = "aaaaabbbbbccccc";
  static uv_buf_t pieces[3] = {uv_buf_init(data, 5), uv_buf_init(data + 5, 5), uv_buf_init(data + 10, 5)};
  int user = 0;
  int32_t id = last_id;
  ASSERT_EQ(http_start_write_response(g_server, id, text_response(15), record_ask, record_end, &user), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(wait_asks(i + 1)) << "ask " << i;
    EXPECT_EQ(http_continue_write_buf(g_server, id, &pieces[i]), 0);
  }
  EXPECT_EQ(client->read_response(), closing_head(15) + "aaaaabbbbbccccc");
  ASSERT_TRUE(ends.wait_size(1));
  auto e = ends.copy();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].id, id);
  EXPECT_EQ(e[0].result, 0);
  EXPECT_EQ(e[0].user_data, &user);
  EXPECT_EQ(e[0].thread, loop_thread);
  EXPECT_EQ(asks_now(), 3);            // never asked once the body is complete
  EXPECT_TRUE(client->wait_closed());  // keep-alive time-out 0: closed after the response
}

TEST_F(Writer, SurplusOfALongPieceNeverReachesThePeer) {
  auto client = request();
  static char data[] = "helloWORLD";
  static uv_buf_t piece = uv_buf_init(data, 10);
  on_ask = [](http_request* r, int) { EXPECT_EQ(http_continue_write_buf(g_server, r->id, &piece), 0); };
  http_start_write_response(g_server, last_id, text_response(5), record_ask, record_end, nullptr);
  std::string seen;
  EXPECT_TRUE(client->wait_closed(3000, &seen));
  EXPECT_EQ(seen, closing_head(5) + "hello");
  ASSERT_TRUE(ends.wait_size(1));
  EXPECT_EQ(ends.copy()[0].result, 0);
  EXPECT_EQ(asks_now(), 1);
}

TEST_F(Writer, ZeroLengthBodyCompletesWithTheHead) {
  auto client = request();
  http_response* r = text_response(0);
  r->status_code = 204;
  r->reason = "No Content";
  r->content_type = nullptr;
  http_start_write_response(g_server, last_id, r, record_ask, record_end, nullptr);
  std::string seen;
  EXPECT_TRUE(client->wait_closed(3000, &seen));
  EXPECT_EQ(seen, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(ends.wait_size(1));
  EXPECT_EQ(ends.copy()[0].result, 0);
  EXPECT_EQ(asks_now(), 0);
}

// The host's version fields are overwritten: the library always writes HTTP/1.1.
TEST_F(Writer, VersionIsAlwaysOneOne) {
  auto client = request();
  http_response* r = text_response(0);
  r->http_major = 2;
  r->http_minor = 7;
  http_start_write_response(g_server, last_id, r, nullptr, record_end, nullptr);
  EXPECT_EQ(pt::head_of(client->read_response()), closing_head(0));
}

// Started on the loop thread inside the handler: nothing is written within the call (the head
// goes once the handler has returned).
TEST_F(Writer, StartOnTheLoopThreadWritesAfterTheHandlerReturns) {
  static std::atomic<int> state_after_call{-1};
  restart([](http_request* req) {
    take_request(req);
    http_start_write_response(g_server, req->id, text_response(0), nullptr, record_end, nullptr);
    state_after_call = req->state;
    return 0;
  });
  auto client = request();
  EXPECT_EQ(pt::head_of(client->read_response()), closing_head(0));
  EXPECT_EQ(state_after_call.load(), REQ_HEAD);
}

// Set while the handler is inside an answering call: no callback of that answer may run then.
std::atomic<bool> in_call{false};
std::atomic<int> reentered{0};
http_response* refused = nullptr;  // a record whose start was refused, freed by the test

int guarded_end(http_request* request, int result) {
  if (in_call) ++reentered;
  return record_end(request, result);
}

int guarded_ask(http_request* request) {
  if (in_call) ++reentered;
  static char data[] = "hi";
  static uv_buf_t piece = uv_buf_init(data, 2);
  return http_continue_write_buf(g_server, request->id, &piece) == 0 ? 0 : -1;
}

// Every kind of answer made inside the handler (a body, a status, a file, a second answer that is
// refused) calls none of its callbacks before the answering call has returned.
TEST_F(Writer, AnswersFromTheHandlerCallNothingInsideTheCall) {
  static std::string file = pt::write_temp_file("answer.txt", "file!");
  struct Case {
    const char* name;
    std::function<void(http_request*)> answer;
    std::string wire;  // what the client reads
    std::vector<int> results;
  } cases[] = {
      {"body",
       [](http_request* r) {
         EXPECT_EQ(http_start_write_response(g_server, r->id, text_response(2), guarded_ask, guarded_end, nullptr),
                   0);
       },
       closing_head(2) + "hi",
       {0}},
      {"status",
       [](http_request* r) {
         EXPECT_EQ(http_response_status(g_server, r->id, 204, "No Content", nullptr, guarded_end, nullptr), 0);
       },
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
       {0}},
      {"file",
       [](http_request* r) {
         EXPECT_EQ(http_file_send_start(g_server, r->id, file.c_str(), guarded_end, nullptr), 0);
       },
       "file!",
       {0}},
      {"second answer",
       [](http_request* r) {
         EXPECT_EQ(http_response_status(g_server, r->id, 204, "No Content", nullptr, guarded_end, nullptr), 0);
         refused = text_response(0);
         EXPECT_EQ(http_start_write_response(g_server, r->id, refused, nullptr, guarded_end, nullptr), 0);
       },
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
       {0, -1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    static std::function<void(http_request*)> answer;
    answer = k.answer;
    restart([](http_request* req) {
      take_request(req);
      in_call = true;
      answer(req);
      in_call = false;
      return 0;
    });
    reentered = 0;
    auto client = request();
    std::string seen;
    EXPECT_TRUE(client->wait_closed(3000, &seen));
    if (k.wire.size() < seen.size()) seen = seen.substr(seen.size() - k.wire.size());  // a file's body
    EXPECT_EQ(seen, k.wire);
    ASSERT_TRUE(ends.wait_size(k.results.size()));
    std::vector<int> results;
    for (const EndCall& e : ends.copy()) results.push_back(e.result);
    std::sort(results.begin(), results.end(), std::greater<int>());
    EXPECT_EQ(results, k.results);
    EXPECT_EQ(reentered.load(), 0);
    // A refused record stays the caller's.
    free(refused);
    refused = nullptr;
  }
}

// What the host sets after the start in the same callback still applies to the answer: here the
// connection's keep-alive time-out decides the head's connection line and the reuse.
TEST_F(Writer, OptionSetAfterTheStartInTheSameCallbackApplies) {
  restart([](http_request* req) {
    take_request(req);
    http_start_write_response(g_server, req->id, text_response(0), nullptr, record_end, nullptr);
    pt::set_keepalive(req, 5000);
    return 0;
  });
  auto client = request();
  EXPECT_EQ(client->read_response(), text_head(0));
  ASSERT_TRUE(client->send(kGet));
  EXPECT_EQ(client->read_response(), text_head(0));
  ASSERT_TRUE(ends.wait_size(2));
  EXPECT_EQ(ends.at(0).result, 0);
  EXPECT_EQ(ends.at(1).result, 0);
}

struct EndCase {
  const char* name;
  int64_t range_start, range_end, range_total, length, sent_pos_start;
  int expected;
};

// Part of the resource only: 1 unless the range reached the resource's last byte.
TEST_F(Writer, EndResultsOfRanges) {
  const EndCase cases[] = {
      {"first_half", 0, 4, 10, 5, 0, 1},
      {"second_half", 5, 9, 10, 5, 5, 0},
      {"whole", 0, 0, 0, 5, 0, 0},
  };
  static char data[] = "01234";
  static uv_buf_t piece = uv_buf_init(data, 5);
  on_ask = [](http_request* r, int) { http_continue_write_buf(g_server, r->id, &piece); };
  for (const EndCase& c : cases) {
    reset_state(server_->server());
    on_ask = [](http_request* r, int) { http_continue_write_buf(g_server, r->id, &piece); };
    auto client = request();
    http_response* r = text_response(c.length);
    r->range_start = c.range_start, r->range_end = c.range_end, r->range_total = c.range_total;
    r->sent_pos = c.sent_pos_start;
    http_start_write_response(g_server, last_id, r, record_ask, record_end, nullptr);
    std::string seen;
    EXPECT_TRUE(client->wait_closed(3000, &seen)) << c.name;
    EXPECT_EQ(pt::body_of(seen), "01234") << c.name;
    ASSERT_TRUE(ends.wait_size(1)) << c.name;
    EXPECT_EQ(ends.copy()[0].result, c.expected) << c.name;
  }
}

TEST_F(Writer, StopMidStreamEndsWithOne) {
  auto client = request();
  static char data[] = "0123456789";
  static uv_buf_t piece = uv_buf_init(data, 10);
  on_ask = [](http_request* r, int n) {
    if (n == 1)
      EXPECT_EQ(http_continue_write_buf(g_server, r->id, &piece), 0);
    else
      EXPECT_EQ(http_stop_response(g_server, r->id), 0);
  };
  http_start_write_response(g_server, last_id, text_response(100), record_ask, record_end, nullptr);
  std::string seen;
  EXPECT_TRUE(client->wait_closed(3000, &seen));
  EXPECT_EQ(seen, closing_head(100) + "0123456789");
  ASSERT_TRUE(ends.wait_size(1));
  auto e = ends.copy();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].result, 1);
}

TEST_F(Writer, UnknownRequestGetsPlaceholderAndKeepsTheRecord) {
  http_response* r = http_create_response(g_server, 4711);
  r->status_code = 200;
  r->reason = "OK";
  int user = 0;
  EXPECT_EQ(http_start_write_response(g_server, 4711, r, record_ask, record_end, &user), 0);
  ASSERT_TRUE(ends.wait_size(1));
  auto e = ends.copy();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].id, 0);
  EXPECT_EQ(e[0].result, -1);
  EXPECT_EQ(e[0].user_data, &user);
  EXPECT_TRUE(pt::log_wait("_async_http_start_write_response, invalid request, id=4711"));
  EXPECT_EQ(r->request, nullptr);  // not taken over: still the caller's
  free(r);
}

// A second answer is refused (placeholder, -1, record stays the caller's); the first goes on.
TEST_F(Writer, SecondStartForTheSameRequestIsRefused) {
  auto client = request();
  int first = 1, second = 2;
  static char data[] = "12345";
  static uv_buf_t piece = uv_buf_init(data, 5);
  http_response* r1 = text_response(5);
  http_response* r2 = text_response(0);
  r2->status_code = 500;
  int32_t id = last_id;
  http_start_write_response(g_server, id, r1, record_ask, record_end, &first);
  http_start_write_response(g_server, id, r2, nullptr, record_end, &second);
  // The first answer waits for its piece, so the second finds the request answered.
  ASSERT_TRUE(ends.wait_size(1));
  auto e = ends.copy();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].result, -1);
  EXPECT_EQ(e[0].id, 0);
  EXPECT_EQ(e[0].user_data, &second);
  EXPECT_EQ(
      pt::log_count("_async_http_start_write_response, request already answered, req-id=" + std::to_string(id), 0),
      1);
  EXPECT_EQ(r2->request, nullptr);
  free(r2);
  ASSERT_TRUE(wait_asks(1));
  EXPECT_EQ(http_continue_write_buf(g_server, id, &piece), 0);
  EXPECT_EQ(client->read_response(), closing_head(5) + "12345");
  ASSERT_TRUE(ends.wait_size(2));
  e = ends.copy();
  EXPECT_EQ(e[1].result, 0);
  EXPECT_EQ(e[1].user_data, &first);  // the refused answer did not touch the request's user data
  EXPECT_TRUE(client->wait_closed());
}

// A piece offered while the previous write is in flight is refused and changes nothing.
TEST_F(Writer, PieceWhileAWriteIsInFlightIsRefused) {
  auto client = request();
  static char data[] = "AAAAABBBBB";
  static uv_buf_t a = uv_buf_init(data, 5), b = uv_buf_init(data + 5, 5);
  static std::atomic<int> second_result{99};
  on_ask = [](http_request* r, int n) {
    if (n == 1) {
      EXPECT_EQ(http_continue_write_buf(g_server, r->id, &a), 0);
      second_result = http_continue_write_buf(g_server, r->id, &b);
    } else {
      EXPECT_EQ(http_continue_write_buf(g_server, r->id, &b), 0);
    }
  };
  http_start_write_response(g_server, last_id, text_response(10), record_ask, record_end, nullptr);
  EXPECT_EQ(client->read_response(), closing_head(10) + "AAAAABBBBB");
  ASSERT_TRUE(ends.wait_size(1));
  EXPECT_EQ(second_result.load(), -1);
  EXPECT_EQ(ends.copy()[0].result, 0);
  EXPECT_EQ(asks_now(), 2);
}

// An empty piece would never complete a write that asks for the next one: it is refused, and the
// response goes on with the next piece the host offers.
TEST_F(Writer, ZeroLengthPieceIsRefusedAndChangesNothing) {
  auto client = request();
  static char data[] = "0123456789";
  static uv_buf_t empty = uv_buf_init(data, 0), whole = uv_buf_init(data, 10);
  static std::atomic<int> result{99};
  result = 99;
  on_ask = [](http_request* r, int n) {
    if (n == 1) result = http_continue_write_buf(g_server, r->id, &empty);
  };
  int32_t id = last_id;
  http_start_write_response(g_server, id, text_response(10), record_ask, record_end, nullptr);
  ASSERT_TRUE(pt::wait_until([] { return result.load() != 99; }));
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(pt::log_count("http_continue_write_buf, empty piece or nothing due, req-id=" + std::to_string(id), 0),
            1);
  EXPECT_EQ(http_continue_write_buf(g_server, id, &whole), 0);
  EXPECT_EQ(client->read_response(), closing_head(10) + "0123456789");
  ASSERT_TRUE(ends.wait_size(1));
  EXPECT_EQ(ends.copy()[0].result, 0);
  EXPECT_EQ(asks_now(), 1);
}

TEST_F(Writer, PieceForAnUnknownRequest) {
  static char data[] = "x";
  static uv_buf_t piece = uv_buf_init(data, 1);
  std::atomic<int> on_loop{99};
  server_->on_loop([&] { on_loop = http_continue_write_buf(g_server, 999, &piece); });
  EXPECT_EQ(on_loop.load(), -1);
  EXPECT_EQ(pt::log_count("invalid request!", 0), 1);
  EXPECT_EQ(http_continue_write_buf(g_server, 999, &piece), 0);  // off the loop thread: queued
  EXPECT_TRUE(pt::wait_until([] { return pt::log_count("invalid request!") == 2; }));
  EXPECT_EQ(http_continue_write_buf(g_server, 999, nullptr), -1);
}

// A head larger than the head buffer is never sent, and nothing else is: the end hears -1 with the
// request, the record is the host's again (head buffer as it was), and the request is answered
// by the host's next call.  A head buffer of the host's that is too small fails the same way.
TEST_F(Writer, HeadThatDoesNotFitLeavesTheRequestAnswerable) {
  std::string huge(20000, 'r');
  for (bool host_buffer : {false, true}) {
    SCOPED_TRACE(host_buffer ? "host's head buffer" : "library's head buffer");
    reset_state(server_->server());
    pt::log_capture_start();
    auto client = request();
    int32_t id = last_id;
    int user = 0;
    http_response* r = text_response(0);
    char* small = nullptr;
    if (host_buffer) {
      small = static_cast<char*>(malloc(16));
      r->head_buf = uv_buf_init(small, 16);
    } else {
      r->reason = huge.c_str();
    }
    EXPECT_EQ(http_start_write_response(g_server, id, r, nullptr, record_end, &user), 0);
    ASSERT_TRUE(ends.wait_size(1));
    auto e = ends.copy();
    EXPECT_EQ(e[0].id, id);
    EXPECT_EQ(e[0].result, -1);
    EXPECT_EQ(e[0].user_data, &user);
    EXPECT_EQ(pt::log_count("_async_http_start_write_response, head does not fit, req-id=" + std::to_string(id), 0),
              1);
    EXPECT_EQ(r->request, nullptr);
    EXPECT_EQ(r->head_buf.base, small);
    free(r->head_buf.base);
    free(r);
    EXPECT_FALSE(client->wait_closed(100));
    EXPECT_EQ(http_response_status(g_server, id, 500, "Internal Server Error", nullptr, record_end, nullptr), 0);
    std::string seen;
    EXPECT_TRUE(client->wait_closed(3000, &seen));
    EXPECT_EQ(seen, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(ends.wait_size(2));
    EXPECT_EQ(ends.copy()[1].result, 0);
  }
}

// A host buffer in head_buf is used (and freed with the record).
TEST_F(Writer, HostHeadBufferIsUsed) {
  auto client = request();
  http_response* r = text_response(0);
  r->head_buf = uv_buf_init(static_cast<char*>(malloc(128)), 128);
  http_start_write_response(g_server, last_id, r, nullptr, record_end, nullptr);
  EXPECT_EQ(pt::head_of(client->read_response()), closing_head(0));
  ASSERT_TRUE(ends.wait_size(1));
}

// Heads of every size on one kept-alive connection: around the size of the connection's own
// head buffer, well above it, at the largest head there is room for, and small ones in between
// (which must not see anything of a longer head before them).  Each head is followed at once by
// its body, which the transport may write together with the head.
TEST_F(Writer, HeadsOfEverySizeOnOneConnection) {
  restart([](http_request* r) {
    pt::set_keepalive(r, 5000);
    return take_request(r);
  });
  static char data[] = "hello";
  static uv_buf_t piece = uv_buf_init(data, 5);
  on_ask = [](http_request* r, int) { EXPECT_EQ(http_continue_write_buf(g_server, r->id, &piece), 0); };
  const std::string plain = text_head(5);
  const size_t fixed = plain.size() + std::string("X-Pad: \r\n").size();
  // Head lengths; 0 means no extra header at all.
  const size_t sizes[] = {1023, 1024, 1025, 0, 3000, 0, 16384, 200, 1024};
  pt::RawClient client(server_->port());
  ASSERT_TRUE(client.connected());
  size_t round = 0;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    ASSERT_NE(pt::send_request(client, kGet, last_id), 0);
    std::string pad = size ? "X-Pad: " + std::string(size - fixed, static_cast<char>('a' + round % 26)) : "";
    const char* extra[] = {pad.c_str(), nullptr};
    http_response* r = text_response(5);
    if (size) r->extra_headers = extra;
    http_start_write_response(g_server, last_id, r, record_ask, record_end, nullptr);
    std::string expected = size ? plain.substr(0, plain.size() - 2) + pad + "\r\n\r\n" : plain;
    if (size) {
      ASSERT_EQ(expected.size(), size);
    }
    std::string got = client.read_response();
    EXPECT_TRUE(got == expected + "hello") << got.substr(0, 200);
    ++round;
    // The texts the head points to must live until it has been formatted: wait for the end.
    ASSERT_TRUE(ends.wait_size(round));
    EXPECT_EQ(ends.copy().back().result, 0);
  }
}

// A head one byte longer than the largest one that fits is never sent, also when the
// connection's own buffer was used before.
TEST_F(Writer, HeadJustTooLongAfterAnotherResponse) {
  restart([](http_request* r) {
    pt::set_keepalive(r, 5000);
    return take_request(r);
  });
  pt::RawClient client(server_->port());
  ASSERT_NE(pt::send_request(client, kGet, last_id), 0);
  http_start_write_response(g_server, last_id, text_response(0), nullptr, record_end, nullptr);
  EXPECT_EQ(client.read_response(), text_head(0));
  ASSERT_TRUE(ends.wait_size(1));
  ASSERT_NE(pt::send_request(client, kGet, last_id), 0);
  const std::string plain = text_head(0);
  std::string pad = "X-Pad: " + std::string(16385 - plain.size() - 9, 'z');
  const char* extra[] = {pad.c_str(), nullptr};
  http_response* r = text_response(0);
  r->extra_headers = extra;
  http_start_write_response(g_server, last_id, r, nullptr, record_end, nullptr);
  ASSERT_TRUE(ends.wait_size(2));
  EXPECT_EQ(ends.copy()[1].result, -1);
  EXPECT_TRUE(pt::log_wait("_async_http_start_write_response, head does not fit", 3000, true));
  free(r);
  // Nothing was sent: the connection carries the host's next answer.
  http_start_write_response(g_server, last_id, text_response(0), nullptr, record_end, nullptr);
  EXPECT_EQ(client.read_response(), text_head(0));
  ASSERT_TRUE(ends.wait_size(3));
  EXPECT_EQ(ends.copy()[2].result, 0);
}

// Body mode reads a pipelined request while the first response (a large file, held back by a
// peer that does not read yet) is still being written: an answer to the second cannot start
// before the first is out, since the bytes of two responses would mix; afterwards it can.
TEST_F(Writer, LaterRequestWaitsForTheEarlierResponse) {
  // Larger than the socket buffers of both ends can hold, also when the kernel sends the file
  // from its page cache (which takes less of the send buffer than copied bytes).
  static std::string data(24 * 1024 * 1024, 'f');
  static std::string path = pt::write_temp_file("pipelined.bin", data);
  static std::atomic<int32_t> post_id{0}, get_id{0};
  static int first = 1, second = 2;
  post_id = 0, get_id = 0;
  restart([](http_request* r) {
    pt::set_keepalive(r, 5000);
    if (r->method == 3) {
      post_id = r->id;
      // A small send buffer too: however far the system lets socket buffers grow, the file
      // cannot all leave before the second request is answered.
      int32_t small = 65536;
      http_set_opt(HTTP_OPT_LEVEL_CLIENT, r->client, HTTP_OPT_SNDBUF, &small, sizeof small);
      EXPECT_EQ(http_start_recv_buf(g_server, r->id, nullptr, nullptr, nullptr), 0);
      EXPECT_EQ(http_file_send_start(g_server, r->id, path.c_str(), record_end, &first), 0);
    } else {
      get_id = r->id;
    }
    return 0;
  });
  // A small receive window, so that the file cannot vanish into the socket buffers however far
  // the system lets them grow.
  pt::RawClient client(server_->port(), 65536);
  ASSERT_TRUE(client.send("POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"));
  std::string head = client.recv_until("\r\n\r\n");
  ASSERT_NE(head.find("Content-Length: " + std::to_string(data.size()) + "\r\n"), std::string::npos);
  ASSERT_TRUE(client.send("GET /g HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(pt::wait_until([] { return get_id != 0; }));
  EXPECT_EQ(http_response_status(g_server, get_id, 204, "No Content", nullptr, record_end, &second), 0);
  ASSERT_TRUE(ends.wait_size(1));
  EXPECT_EQ(ends.copy()[0].result, -1);
  EXPECT_EQ(ends.copy()[0].user_data, &second);
  EXPECT_TRUE(pt::log_wait("_async_http_start_write_response, earlier response in progress", 3000, true));
  // So is a file: its sender gives the request back, told with the request itself.
  static std::string small = pt::write_temp_file("pipelined_small.txt", "small");
  EXPECT_EQ(http_file_send_start(g_server, get_id, small.c_str(), record_end, &second), 0);
  ASSERT_TRUE(ends.wait_size(2));
  EXPECT_EQ(ends.copy()[1].result, -1);
  EXPECT_EQ(ends.copy()[1].id, get_id.load());

  std::string body = head.substr(head.find("\r\n\r\n") + 4);
  body += client.recv_exact(data.size() - body.size(), 10000);
  EXPECT_TRUE(body == data);
  ASSERT_TRUE(ends.wait_size(3));
  EXPECT_EQ(ends.copy()[2].result, 0);
  EXPECT_EQ(ends.copy()[2].user_data, &first);
  EXPECT_EQ(http_response_status(g_server, get_id, 204, "No Content", nullptr, record_end, &second), 0);
  EXPECT_EQ(client.read_response(), "HTTP/1.1 204 No Content\r\n\r\n");
  ASSERT_TRUE(ends.wait_size(4));
  EXPECT_EQ(ends.copy()[3].result, 0);
}

// Progress reports with a short interval: the first at the head's completion, the last at the
// end of the body, positions growing, the end being the content length.
TEST_F(Writer, ProgressReports) {
  restart([](http_request* req) {
    take_request(req);
    uint32_t interval = 1;
    EXPECT_EQ(http_set_opt(HTTP_OPT_LEVEL_CLIENT, req->client, HTTP_OPT_PROGRESS_INTERVAL_MS, &interval, 4), 0);
    EXPECT_EQ(http_set_opt(HTTP_OPT_LEVEL_CLIENT, req->client, HTTP_OPT_PROGRESS_CB,
                           reinterpret_cast<void*>(record_progress), 0),
              0);
    return 0;
  });
  auto client = request();
  static char data[4000];
  memset(data, 'p', sizeof data);
  static uv_buf_t pieces[4] = {uv_buf_init(data, 1000), uv_buf_init(data, 1000), uv_buf_init(data, 1000),
                               uv_buf_init(data, 1000)};
  int32_t id = last_id;
  http_start_write_response(g_server, id, text_response(4000), record_ask, record_end, nullptr);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(wait_asks(i + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // lets the clock move between writes
    http_continue_write_buf(g_server, id, &pieces[i]);
  }
  EXPECT_EQ(client->read_response().size(), closing_head(4000).size() + 4000);
  ASSERT_TRUE(ends.wait_size(1));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front().pos, 0u);
  EXPECT_EQ(reports.back().pos, 4000u);
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].end, 4000u);
    if (i > 0) {
      EXPECT_GT(reports[i].pos, reports[i - 1].pos);
    }
  }
}

// A later response on a kept-alive connection starts below the last reported position of the
// earlier one: its first report counts its own bytes (none yet), not a wrapped difference.
TEST_F(Writer, ProgressOfALaterResponseOnTheSameConnection) {
  restart([](http_request* req) {
    take_request(req);
    uint32_t interval = 1;
    pt::set_keepalive(req, 5000);
    http_set_opt(HTTP_OPT_LEVEL_CLIENT, req->client, HTTP_OPT_PROGRESS_INTERVAL_MS, &interval, 4);
    http_set_opt(HTTP_OPT_LEVEL_CLIENT, req->client, HTTP_OPT_PROGRESS_CB, reinterpret_cast<void*>(record_progress),
                 0);
    return 0;
  });
  static char data[1000];
  memset(data, 'q', sizeof data);
  static uv_buf_t big = uv_buf_init(data, 1000), small = uv_buf_init(data, 10);
  on_ask = [](http_request* r, int) {
    // Lets the clock move, so that the end of the body gets a report of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    http_continue_write_buf(g_server, r->id, r->response->content_length == 1000 ? &big : &small);
  };
  auto client = request();
  http_start_write_response(g_server, last_id, text_response(1000), record_ask, record_end, nullptr);
  EXPECT_EQ(client->read_response().size(), text_head(1000).size() + 1000);
  ASSERT_TRUE(ends.wait_size(1));
  size_t first_count;
  {
    std::lock_guard<std::mutex> lock(mu);
    first_count = reports.size();
    ASSERT_GE(first_count, 1u);
    EXPECT_EQ(reports.back().pos, 1000u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(pt::send_request(*client, kGet, last_id), 0);
  http_start_write_response(g_server, last_id, text_response(10), record_ask, record_end, nullptr);
  EXPECT_EQ(client->read_response().size(), text_head(10).size() + 10);
  ASSERT_TRUE(ends.wait_size(2));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_GT(reports.size(), first_count);
  const Progress& p = reports[first_count];
  EXPECT_EQ(p.pos, 0u);
  EXPECT_EQ(p.end, 10u);
  EXPECT_EQ(p.rate, 0u);
}

// Head-only responses report nothing.
TEST_F(Writer, NoProgressForHeadOnlyResponses) {
  restart([](http_request* req) {
    take_request(req);
    http_set_opt(HTTP_OPT_LEVEL_CLIENT, req->client, HTTP_OPT_PROGRESS_CB, reinterpret_cast<void*>(record_progress),
                 0);
    return 0;
  });
  auto client = request();
  http_start_write_response(g_server, last_id, text_response(0), nullptr, record_end, nullptr);
  EXPECT_TRUE(client->wait_closed());
  ASSERT_TRUE(ends.wait_size(1));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(reports.empty());
}


TEST_F(Writer, NullArgumentsAreRefusedWithOneLine) {
  static char data[] = "x";
  static uv_buf_t piece = uv_buf_init(data, 1);
  http_response* r = text_response(0);
  EXPECT_EQ(http_start_write_response(nullptr, 1, r, record_ask, record_end, nullptr), -1);
  EXPECT_EQ(http_start_write_response(g_server, 1, nullptr, record_ask, record_end, nullptr), -1);
  EXPECT_EQ(http_continue_write_buf(nullptr, 1, &piece), -1);
  server_->on_loop([] {});  // anything that had been queued has run
  EXPECT_EQ(pt::log_count("http_start_write_response, invalid arguments, id=1", 0), 2);
  EXPECT_EQ(pt::log_count("http_continue_write_buf, invalid arguments, id=1", 0), 1);
  EXPECT_EQ(ends.size(), 0u);
  EXPECT_EQ(r->request, nullptr);
  free(r);  // never taken over
}

// A status or a text that would let the host's data end a line of the head is refused before
// anything is queued, from the loop thread and from others: -1, one line, no end callback, the
// record still the host's, not a byte sent; the host's next answer goes out as usual.
struct RefusedHead {
  const char* name;
  void (*fill)(http_response*);
  const char* fault;
};

const char* kInjectingLine[] = {"X-A: 1\r\nX-Injected: 1", nullptr};
const char* kEmptyLine[] = {"", "X-Injected: 1", nullptr};

TEST_F(Writer, RefusedHeadThenTheHostsSecondAnswer) {
  const RefusedHead cases[] = {
      {"status_0", [](http_response* r) { r->status_code = 0; }, "status outside 100-999"},
      {"status_99999", [](http_response* r) { r->status_code = 99999; }, "status outside 100-999"},
      {"reason", [](http_response* r) { r->reason = "OK\r\nX-Injected: 1"; }, "CR or LF in the reason"},
      {"content_type", [](http_response* r) { r->content_type = "text/plain\r\nX-Injected: 1"; },
       "CR or LF in the content type"},
      {"extra_line", [](http_response* r) { r->extra_headers = kInjectingLine; },
       "an empty extra header line, or CR or LF in one"},
      {"empty_extra_line", [](http_response* r) { r->extra_headers = kEmptyLine; },
       "an empty extra header line, or CR or LF in one"},
  };
  for (const RefusedHead& c : cases) {
    for (bool on_loop : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (on_loop ? " / loop thread" : " / other thread"));
      reset_state(server_->server());
      pt::log_capture_start();
      auto client = request();
      int32_t id = last_id;
      http_response* r = text_response(0);
      c.fill(r);
      std::atomic<int32_t> result{99};
      if (on_loop)
        server_->on_loop(
            [&] { result = http_start_write_response(g_server, id, r, nullptr, record_end, nullptr); });
      else
        result = http_start_write_response(g_server, id, r, nullptr, record_end, nullptr);
      EXPECT_EQ(result.load(), -1);
      EXPECT_EQ(pt::log_count("http_start_write_response, refused head (" + std::string(c.fault) +
                                  "), req-id=" + std::to_string(id),
                              0),
                1);
      EXPECT_EQ(r->request, nullptr);
      free(r);
      EXPECT_EQ(http_response_status(g_server, id, 200, "OK", nullptr, record_end, nullptr), 0);
      std::string seen;
      EXPECT_TRUE(client->wait_closed(3000, &seen));
      EXPECT_EQ(seen, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      ASSERT_TRUE(ends.wait_size(1));
      auto e = ends.copy();
      ASSERT_EQ(e.size(), 1u);  // only the answer that went out
      EXPECT_EQ(e[0].result, 0);
    }
  }
}

// A piece offered before any response is refused and changes nothing: the connection stays, and
// the host's response that follows goes out whole.  Off the loop thread the call is queued (0)
// and refused there.
TEST_F(Writer, PieceBeforeAResponseKeepsTheRequestAnswerable) {
  static char data[] = "hello";
  static uv_buf_t piece = uv_buf_init(data, 5);
  for (bool on_loop : {true, false}) {
    SCOPED_TRACE(on_loop ? "loop thread" : "other thread");
    reset_state(server_->server());
    pt::log_capture_start();
    auto client = request();
    int32_t id = last_id;
    std::atomic<int32_t> result{99};
    if (on_loop)
      server_->on_loop([&] { result = http_continue_write_buf(g_server, id, &piece); });
    else
      result = http_continue_write_buf(g_server, id, &piece);
    EXPECT_EQ(result.load(), on_loop ? -1 : 0);
    const std::string line = "http_continue_write_buf, no response started, req-id=" + std::to_string(id);
    EXPECT_TRUE(pt::log_wait(line));
    EXPECT_EQ(pt::log_count(line, 0), 1);
    EXPECT_FALSE(client->wait_closed(100));
    on_ask = [](http_request* r, int) { EXPECT_EQ(http_continue_write_buf(g_server, r->id, &piece), 0); };
    EXPECT_EQ(http_start_write_response(g_server, id, text_response(5), record_ask, record_end, nullptr), 0);
    EXPECT_EQ(client->read_response(), closing_head(5) + "hello");
    ASSERT_TRUE(ends.wait_size(1));
    EXPECT_EQ(ends.copy()[0].result, 0);
  }
}

// A host's record refused on the loop without an end callback to hand it back is freed by the
// library (LeakSanitizer checks at exit); one handed over twice is freed once, with its request.
TEST_F(Writer, RefusedRecordWithoutEndCallbackIsFreedOnce) {
  EXPECT_EQ(http_start_write_response(g_server, 4711, text_response(0), nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(pt::log_wait("_async_http_start_write_response, invalid request, id=4711"));

  auto client = request();
  int32_t id = last_id;
  static char data[] = "12345";
  static uv_buf_t piece = uv_buf_init(data, 5);
  http_response* first = text_response(5);
  EXPECT_EQ(http_start_write_response(g_server, id, first, record_ask, nullptr, nullptr), 0);
  ASSERT_TRUE(wait_asks(1));
  EXPECT_EQ(http_start_write_response(g_server, id, text_response(0), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(http_start_write_response(g_server, id, first, nullptr, nullptr, nullptr), 0);
  const std::string answered = "_async_http_start_write_response, request already answered, req-id=" +
                               std::to_string(id);
  EXPECT_TRUE(pt::wait_until([&] { return pt::log_count(answered, 0) == 2; }));
  EXPECT_EQ(http_continue_write_buf(g_server, id, &piece), 0);
  EXPECT_EQ(client->read_response(), closing_head(5) + "12345");
  EXPECT_TRUE(client->wait_closed());
}

}  // namespace

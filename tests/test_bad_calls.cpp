// Bad calls at the interface: each exported function, handed a null, unknown or ill-formed
// argument, gives its documented result, calls an end callback exactly once or not at all (never
// twice), and leaves a live request answerable.  The answering calls are made both on the loop
// thread and from another thread, where they are queued.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "portico.h"
#include "support/harness.h"

namespace {

constexpr int32_t kUnknownId = 0x7ffffff0;

std::atomic<int32_t> last_id{0};
pt::Collected<int> response_ends;  // results of on_response_end
pt::Collected<int> recv_ends;      // statuses of on_recv_end

int take_request(http_request* request) {
  last_id = request->id;
  return 0;
}

int record_end(http_request*, int result) {
  response_ends.add(result);
  return 0;
}

// The end of a host-made response that the library refused: the record stays the host's.
int record_end_free_own(http_request* request, int result) {
  response_ends.add(result);
  if (result == -1) free(request->user_data);
  return 0;
}

int32_t record_recv_end(http_request*, int32_t status) {
  recv_ends.add(status);
  return 0;
}

int ignore_piece(http_request*, uv_buf_t*) { return 0; }

// What one bad call does to a server and a request id.  The result the call returns and the end
// callbacks that follow depend on the thread: off the loop a call is queued before anything is
// looked up.
struct BadCall {
  const char* name;
  std::function<int32_t(http_server* server, int32_t id)> call;
  int32_t on_loop_result;
  int32_t off_loop_result;
  size_t response_ends;  // on_response_end calls that follow (each with -1)
  size_t recv_ends;      // on_recv_end calls that follow
};

// A host record for http_start_write_response; freed by record_end_free_own when refused.
http_response* host_response(http_server* server, int32_t id, int32_t status, const char* reason) {
  http_response* rsp = http_create_response(server, id);
  if (!rsp) rsp = static_cast<http_response*>(calloc(1, sizeof(http_response)));
  rsp->status_code = status;
  rsp->reason = reason;
  return rsp;
}

int32_t start_host_response(http_server* server, int32_t id, int32_t status, const char* reason,
                            const char* content_type = nullptr, const char** extra = nullptr) {
  http_response* rsp = host_response(server, id, status, reason);
  rsp->content_type = content_type;
  rsp->extra_headers = extra;
  int32_t r = http_start_write_response(server, id, rsp, nullptr, record_end_free_own, rsp);
  // Refused at the call: the record is still ours.
  if (r != 0) free(rsp);
  return r;
}

const char* injected_line[] = {"X-Fine: 1", "X-Bad: 1\r\nX-Injected: 1", nullptr};

// Calls that name a request that does not exist: on the loop thread they are refused at once
// (-1, and the end callback hears -1 through a placeholder); queued from another thread they
// return 0 and the end callback hears -1 later.
const std::vector<BadCall> kUnknownRequest = {
    {"status",
     [](http_server* s, int32_t) {
       return http_response_status(s, kUnknownId, 200, "OK", nullptr, record_end, nullptr);
     },
     -1, 0, 1, 0},
    {"refuse",
     [](http_server* s, int32_t) { return http_response_refuse(s, kUnknownId, nullptr, record_end, nullptr); }, -1,
     0, 1, 0},
    {"start_write_response", [](http_server* s, int32_t) { return start_host_response(s, kUnknownId, 200, "OK"); },
     0, 0, 1, 0},
    {"file_send_start",
     [](http_server* s, int32_t) {
       return http_file_send_start(s, kUnknownId, "/etc/hostname", record_end, nullptr);
     },
     -1, 0, 1, 0},
    {"start_recv_buf",
     [](http_server* s, int32_t) {
       return http_start_recv_buf(s, kUnknownId, ignore_piece, record_recv_end, nullptr);
     },
     -1, 0, 0, 1},
    {"continue_write_buf",
     [](http_server* s, int32_t) {
       static char byte = 'x';
       static uv_buf_t piece = http_buf(&byte, 1);
       return http_continue_write_buf(s, kUnknownId, &piece);
     },
     -1, 0, 0, 0},
    {"stop_response", [](http_server* s, int32_t) { return http_stop_response(s, kUnknownId); }, 0, 0, 0, 0},
};

// Calls refused for their arguments on any thread: -1, no end callback, the request untouched.
const std::vector<BadCall> kRefusedArguments = {
    {"status_null_server",
     [](http_server*, int32_t id) {
       return http_response_status(nullptr, id, 200, "OK", nullptr, record_end, nullptr);
     },
     -1, -1, 0, 0},
    {"refuse_null_server",
     [](http_server*, int32_t id) { return http_response_refuse(nullptr, id, nullptr, record_end, nullptr); }, -1,
     -1, 0, 0},
    {"start_write_response_null_server",
     [](http_server*, int32_t id) { return start_host_response(nullptr, id, 200, "OK"); }, -1, -1, 0, 0},
    {"start_write_response_null_record",
     [](http_server* s, int32_t id) {
       return http_start_write_response(s, id, nullptr, nullptr, record_end, nullptr);
     },
     -1, -1, 0, 0},
    {"file_send_start_null_server",
     [](http_server*, int32_t id) {
       return http_file_send_start(nullptr, id, "/etc/hostname", record_end, nullptr);
     },
     -1, -1, 0, 0},
    {"file_send_start_null_path",
     [](http_server* s, int32_t id) { return http_file_send_start(s, id, nullptr, record_end, nullptr); }, -1, -1,
     0, 0},
    {"start_recv_buf_null_server",
     [](http_server*, int32_t id) {
       return http_start_recv_buf(nullptr, id, ignore_piece, record_recv_end, nullptr);
     },
     -1, -1, 0, 0},
    {"continue_write_buf_null_server",
     [](http_server*, int32_t id) {
       static char byte = 'x';
       static uv_buf_t piece = http_buf(&byte, 1);
       return http_continue_write_buf(nullptr, id, &piece);
     },
     -1, -1, 0, 0},
    {"continue_write_buf_null_piece",
     [](http_server* s, int32_t id) { return http_continue_write_buf(s, id, nullptr); }, -1, -1, 0, 0},
    {"stop_response_null_server", [](http_server*, int32_t id) { return http_stop_response(nullptr, id); }, -1, -1,
     0, 0},
    {"status_zero",
     [](http_server* s, int32_t id) {
       return http_response_status(s, id, 0, "Zero", nullptr, record_end, nullptr);
     },
     -1, -1, 0, 0},
    {"status_99999",
     [](http_server* s, int32_t id) {
       return http_response_status(s, id, 99999, "Big", nullptr, record_end, nullptr);
     },
     -1, -1, 0, 0},
    {"status_negative",
     [](http_server* s, int32_t id) {
       return http_response_status(s, id, -200, "OK", nullptr, record_end, nullptr);
     },
     -1, -1, 0, 0},
    {"status_reason_crlf",
     [](http_server* s, int32_t id) {
       return http_response_status(s, id, 200, "OK\r\nX-Injected: 1", nullptr, record_end, nullptr);
     },
     -1, -1, 0, 0},
    {"start_reason_lf", [](http_server* s, int32_t id) { return start_host_response(s, id, 200, "O\nK"); }, -1, -1,
     0, 0},
    {"start_status_1000", [](http_server* s, int32_t id) { return start_host_response(s, id, 1000, "OK"); }, -1, -1,
     0, 0},
    {"start_content_type_cr",
     [](http_server* s, int32_t id) { return start_host_response(s, id, 200, "OK", "text/plain\rX: 1"); }, -1, -1,
     0, 0},
    {"start_extra_header_crlf",
     [](http_server* s, int32_t id) { return start_host_response(s, id, 200, "OK", nullptr, injected_line); }, -1,
     -1, 0, 0},
};

class BadCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::log_capture_start();
    last_id = 0;
    response_ends.clear();
    recv_ends.clear();
    server_ = std::make_unique<pt::LoopServer>(take_request);
    ASSERT_TRUE(server_->running());
  }
  void TearDown() override { server_.reset(); }

  // Makes the call on the loop thread or on this one, with a live request waiting for its answer;
  // then checks the result, the end callbacks, and that the request is still answered normally.
  void check(const BadCall& c, bool on_loop) {
    SCOPED_TRACE(std::string(c.name) + (on_loop ? " on the loop thread" : " off the loop thread"));
    response_ends.clear();
    recv_ends.clear();
    pt::RawClient client(server_->port());
    ASSERT_TRUE(client.connected());
    int32_t id = pt::send_request(client, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", last_id);
    ASSERT_NE(id, 0);
    http_server* s = server_->server();
    int32_t result = 12345;
    if (on_loop) {
      server_->on_loop([&] { result = c.call(s, id); });
    } else {
      result = c.call(s, id);
    }
    EXPECT_EQ(result, on_loop ? c.on_loop_result : c.off_loop_result);
    // Whatever the call queued has run once a later call on the loop has.
    server_->on_loop([] {});
    EXPECT_TRUE(response_ends.wait_size(c.response_ends, 2000));
    EXPECT_TRUE(recv_ends.wait_size(c.recv_ends, 2000));
    server_->on_loop([] {});
    EXPECT_EQ(response_ends.size(), c.response_ends);
    EXPECT_EQ(recv_ends.size(), c.recv_ends);
    for (int r : response_ends.copy()) EXPECT_EQ(r, -1);

    // The request is still the host's to answer; nothing of the bad call reached the wire.
    response_ends.clear();
    EXPECT_EQ(http_response_status(s, id, 204, "Fine", nullptr, record_end, nullptr), 0);
    std::string response = client.read_response();
    EXPECT_EQ(pt::status_line(response), "HTTP/1.1 204 Fine");
    EXPECT_EQ(response.find("X-Injected"), std::string::npos);
    EXPECT_TRUE(response_ends.wait_size(1));
    EXPECT_EQ(response_ends.at(0), 0);
  }

  std::unique_ptr<pt::LoopServer> server_;
};

TEST_F(BadCalls, UnknownRequestIsToldOnceAndLeavesOthersAlone) {
  for (const BadCall& c : kUnknownRequest) {
    check(c, true);
    check(c, false);
  }
}

TEST_F(BadCalls, RefusedArgumentsChangeNothing) {
  for (const BadCall& c : kRefusedArguments) {
    check(c, true);
    check(c, false);
  }
}

// The calls that are not about one request: null and out-of-range arguments.
TEST(BadCallsServerless, NullsAndRangesGetTheirDocumentedResult) {
  pt::log_capture_start();
  auto fn = [](void*) {};
  EXPECT_EQ(http_async_call(nullptr, fn, nullptr), -1);
  http_server_stop(nullptr);  // ignored
  EXPECT_EQ(http_server_run(nullptr, take_request), -1);
  // The server is not used: a record for request 1, the caller's to free.
  http_response* record = http_create_response(nullptr, 1);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->request_id, 1);
  free(record);

  // Logging: a null format, any level, and a null hook never crash.
  http_log_internal(0, nullptr);
  http_log_level(-1000);
  http_log_internal(0, "not shown");
  http_log_level(3);
  http_hook_log(nullptr);
  pt::log_capture_start();

  // Formatting a head: null or empty buffers, a null record, and an unsafe record are refused
  // without a byte written past the buffer.
  char guard[64];
  memset(guard, 'G', sizeof guard);
  http_response rsp;
  memset(&rsp, 0, sizeof rsp);
  rsp.status_code = 200;
  rsp.reason = "OK";
  uv_buf_t head = http_buf(guard, 8);
  EXPECT_EQ(http_response_make(nullptr, &rsp), -1);
  EXPECT_EQ(http_response_make(&head, nullptr), -1);
  uv_buf_t empty = http_buf(nullptr, 0);
  EXPECT_EQ(http_response_make(&empty, &rsp), -1);
  EXPECT_EQ(http_response_make(&head, &rsp), -1);  // too small
  for (size_t i = 8; i < sizeof guard; ++i) EXPECT_EQ(guard[i], 'G');
  char big[256];
  uv_buf_t roomy = http_buf(big, sizeof big);
  rsp.reason = "OK\r\nX-Injected: 1";
  EXPECT_EQ(http_response_make(&roomy, &rsp), -1);
  rsp.reason = "OK";
  rsp.status_code = 99;
  EXPECT_EQ(http_response_make(&roomy, &rsp), -1);
  rsp.status_code = 200;
  EXPECT_GT(http_response_make(&roomy, &rsp), 0);
}

TEST(BadCallsServerless, AsyncCallOnAStoppedServerIsRefused) {
  uint16_t port = 0;
  http_server* s = http_server_init("127.0.0.1", 0, 0, 8, &port);
  ASSERT_NE(s, nullptr);
  http_server_stop(s);
  static std::atomic<int> ran{0};
  ran = 0;
  EXPECT_EQ(http_async_call(
                s, [](void*) { ran++; }, nullptr),
            -1);
  http_server_run(s, take_request);  // frees the server
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace

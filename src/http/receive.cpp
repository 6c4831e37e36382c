// The receive state machine: one receive outstanding per connection, head mode (stop after the
// head) and body mode (read on), the reaction to failed receives, the answer to a refused head
// with its lingering close, and the keep-alive idle timer.
#include <stdlib.h>

#include "base/alloc.h"
#include "http/body.h"
#include "http/client.h"
#include "http/h2.h"
#include "http/head_format.h"
#include "http/http_server.h"
#include "http/limits.h"
#include "http/receive.h"
#include "http/request.h"
#include "transport/transport.h"

namespace {
// The lingering close after the answer to a refused head: what the peer still sends (the rest of
// its request, requests it pipelined) is read and dropped for this long, or up to this many
// bytes, so that the close does not make the peer's system reset the connection (and drop the
// answer) while such bytes are still unread on this side.
constexpr uint32_t kLingerMs = 2000;
constexpr uint32_t kLingerBytes = 65536;

void _on_idle_timeout(uv_timer_t* timer) {
  http_client* client = static_cast<http_client*>(timer->data);
  client->idle_due = 0;
  uint64_t deadline = client->idle_deadline;
  if (deadline == 0) return;  // a request came meanwhile: the next idle time starts the timer again
  uint64_t now = uv_now(timer->loop);
  if (now < deadline) {
    // Idle again since, from a later moment: the rest of its time.
    client->idle_due = deadline;
    uv_timer_start(timer, _on_idle_timeout, deadline - now, 0);
    return;
  }
  stop_idle_timer(client);
  close_client(client);
}

// A receive failed, its block did not parse, or the next receive could not be started.  A taken
// request whose body the host may be reading is told; anything else ends the connection.
void _on_recv_fail(http_client* client, int32_t code) {
  http_request* request = client->request;
  if (!request || request->state != REQ_ACCEPTED) {
    close_client(client);
    return;
  }
  // The host has heard the end of this body already (for instance a parse error, then the
  // receive that body mode still had outstanding): it still owes the answer, nothing more.
  report_body_end(client, request, code, 500, "Server Internal error");
}

// A receive has completed: its buffer is the client's again, which is held while it is handled.
http_client* receive_completed(void* ctx) {
  http_client* client = static_cast<http_client*>(ctx);
  client->recv_pending = false;
  client_hold(client);
  return client;
}

// The status that answers the refused head: what the library's own checks chose, else what the
// parser found (a head over its 80 KiB: 431; anything else malformed: 400).  0 where the head was
// not refused for what it says (no memory, the host's handler said no, bytes after a message that
// ended the connection): those are closed without an answer.
uint16_t refusal_status(http_client* client) {
  if (client->refusal != 0) return client->refusal;
  enum http_errno e = HTTP_PARSER_ERRNO(&client->parser);
  if (e == HPE_HEADER_OVERFLOW) return 431;
  if (e == HPE_OK || e == HPE_PAUSED || e == HPE_CLOSED_CONNECTION) return 0;
  if (e >= HPE_CB_message_begin && e <= HPE_CB_chunk_complete) return 0;
  return 400;
}

const char* refusal_reason(uint16_t status) {
  switch (status) {
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Bad Request";
  }
}

void _on_linger_read(tcp_conn* conn, int32_t result, char* buf, int32_t nread, void* ctx);

void _on_shutdown(uv_shutdown_t* req, int) { free(req); }

// The answer is out: the write side ends (the peer reads the answer, then the end of the stream)
// and the peer's bytes are drained until it closes, kLingerBytes came or kLingerMs passed.
void start_linger(http_client* client) {
  recv_to(client, RECV_LINGERING);
  // Nothing of it is in progress any more: the cap closes it before any other to make room.
  client_idle(client, true);
  uv_shutdown_t* req = zalloc<uv_shutdown_t>();
  if (req && uv_shutdown(req, reinterpret_cast<uv_stream_t*>(client->conn->stream), _on_shutdown) != 0) {
    free(req);
    req = nullptr;
  }
  if (!req) http_log_internal(1, "lingering close without shutdown of the write side");
  if (!limits_linger_start(client, kLingerMs)) {
    close_client(client);
    return;
  }
  // A receive started before the answer went out (body mode reading for an earlier request)
  // drains too: its completion goes on as a lingering read.
  if (!client->recv_pending && start_receive(client, _on_linger_read) != 0) close_client(client);
}

void _on_answer_written(tcp_conn*, int32_t result, char*, uint32_t, void* ctx) {
  http_client* client = static_cast<http_client*>(ctx);
  send_to(client, SEND_IDLE);
  client_hold(client);
  if (result != 0 || stream_closing(client)) {
    close_client(client);
  } else {
    start_linger(client);
  }
  client_release(client);
}

// Writes the answer to the refused head once the responses of the requests before it are out (a
// request the host still holds, or one whose response is still being written, goes first);
// resume_reception calls again when one of them ends.  The answer's head is a response the library
// makes like any other: Date when the server has it, Content-Length 0, Connection: close.
void answer_refusal(http_client* client) {
  if (client_gone(client) || client->recv != RECV_ANSWERING || send_busy(client) || client->detached) return;
  if (client->request && client->request->state != REQ_HEAD) return;
  char* buf = client_head_buf(client);
  http_response answer{};
  answer.status_code = client->refusal;
  answer.reason = refusal_reason(client->refusal);
  answer.http_major = 1;
  answer.http_minor = 1;
  answer.connection = 2;
  uv_buf_t head = uv_buf_init(buf, buf ? HTTP_HEAD_INLINE_SIZE : 0);
  int len = buf ? server_head_make(client->server, &head, &answer) : -1;
  if (len <= 0 || !stream_writable(client)) {
    http_log_internal(1, "refused head, no answer could be written");
    close_client(client);
    return;
  }
  client->conn->more_follows = false;
  if (client->conn->ops->send(client->conn, buf, static_cast<uint32_t>(len), client, _on_answer_written) != 0) {
    close_client(client);
    return;
  }
  send_to(client, SEND_HEAD);
  limits_send_started(client);
}

// The head the parser refused is answered (when the server answers refusals) instead of closed:
// nothing more is read for requests, and the earlier requests keep their answers.
bool answer_refused_head(http_client* client) {
  if (!client->server->limits.error_responses || client_gone(client)) return false;
  http_request* request = client->request;
  // A failure inside a body the host is reading is that body's end, not a refused head.
  if (request && request->state != REQ_HEAD && !client->body_complete) return false;
  uint16_t status = refusal_status(client);
  if (status == 0) return false;
  client->refusal = status;
  http_log_internal(2, "refused head, answer %u", static_cast<unsigned>(status));
  stop_idle_timer(client);
  limits_head_done(client);
  recv_to(client, RECV_ANSWERING);
  answer_refusal(client);
  return true;
}

// A block did not parse (or a waiting pipelined message could not begin): the connection's reception fails.
void parse_failed(http_client* client, int32_t code) {
  http_log_internal(0, "_on_recv_result, parse http message error, code: %d", code);
  if (!answer_refused_head(client)) _on_recv_fail(client, code);
}

// The block of a completed receive has been parsed: its buffer goes back to the server's pool
// (null is ignored).
void recycle_recv_buf(http_client* client, char* buf) { buf_pool_put(&client->server->recv_pool, buf); }

// Common handling of one completed receive; true when the block parsed and reading may go on.
// `body` tells that the receive was body mode's, which ends with a failure.
bool _on_recv_result(http_client* client, int32_t result, char* buf, int32_t nread, bool body) {
  stop_idle_timer(client);
  if (result != 0 || nread < 1) {
    http_log_internal(0, "_on_recv_result, result=%d, nread=%d", result, nread);
    if (body) recv_leave_body(client);
    _on_recv_fail(client, 0);
    recycle_recv_buf(client, buf);
    return false;
  }
  int32_t parsed = http_request_parse(buf, nread, client);
  if (parsed != 0) {
    if (body) recv_leave_body(client);
    parse_failed(client, parsed);
    recycle_recv_buf(client, buf);
    return false;
  }
  // Body pieces were lent to the host straight from this buffer, for the duration of the parse.
  recycle_recv_buf(client, buf);
  return true;
}

// The request that waited behind the one just released begins now, and the bytes that came with
// it are parsed as if they had just arrived.
void resume_pipelined(http_client* client) {
  bool body = client->recv == RECV_PAUSED_BODY;
  recv_to(client, body ? RECV_BODY : RECV_HEAD);
  http_parser_pause(&client->parser, 0);
  int32_t begun = begin_request(client);
  char* pipelined = client->pipelined;
  uint32_t pipelined_len = client->pipelined_len;
  client->pipelined = nullptr;
  client->pipelined_len = 0;
  if (begun != 0) {
    // The message has begun in the parser but has no record: it can only end the connection.
    parse_failed(client, 1);
  } else if (pipelined_len > 0) {
    int32_t parsed = http_request_parse(pipelined, static_cast<int32_t>(pipelined_len), client);
    if (parsed != 0) parse_failed(client, parsed);
  }
  free(pipelined);
  // Body bytes of the request that waited came with it: reading waits for its host to ask
  // (a receive still outstanding goes on; stopped means that none is).
  if (client->recv == RECV_BODY && client->early_body_len > 0 && !client->recv_pending) {
    recv_to(client, RECV_BODY_STOPPED);
  }
}

// Body mode's next receive; a refusal ends body mode and is reported like a failed receive.
void read_on_body(http_client* client) {
  int32_t code = start_receive(client, on_recv_request_body);
  if (code != 0) {
    recv_leave_body(client);
    http_log_internal(1, "on_recv_request_body, recv fail, err=%d.", code);
    _on_recv_fail(client, code);
  }
}
}  // namespace

int32_t start_receive(http_client* client, transport_recv_cb cb) {
  // The transport takes a buffer from the connection's pool (the server's) only once bytes arrive:
  // a connection waiting for its next request holds none.
  int32_t result = client->conn->ops->recv(client->conn, nullptr, HTTP_RECV_BUF_SIZE, client, cb);
  if (result != 0) return result;
  client->recv_pending = true;
  // Body bytes are awaited from here: the gap until they come is what the body time-out bounds.
  if (cb == on_recv_request_body) limits_body_wait(client);
  return 0;
}

namespace {
// A receive that was out when reading stopped for a refused head: its bytes are not requests.
// While the answer waits they are dropped and nothing more is read (the peer's end is noticed by
// the lingering read that follows the answer); once it is out they drain as that read's.  True
// when the receive was one of these.
bool drained_after_refusal(tcp_conn* conn, int32_t result, char* buf, int32_t nread, void* ctx) {
  http_client* client = static_cast<http_client*>(ctx);
  if (client->recv == RECV_LINGERING) {
    _on_linger_read(conn, result, buf, nread, ctx);
    return true;
  }
  if (client->recv != RECV_ANSWERING) return false;
  receive_completed(ctx);
  recycle_recv_buf(client, buf);
  if (result != 0) {
    close_client(client);
  } else if (nread > 0) {
    client->linger_dropped += static_cast<uint32_t>(nread);
  }
  client_release(client);
  return true;
}
}  // namespace

void _on_recv_result_header(tcp_conn* conn, int32_t result, char* buf, int32_t nread, void* ctx) {
  if (drained_after_refusal(conn, result, buf, nread, ctx)) return;
  http_client* client = receive_completed(ctx);
  if (client->h2_prior_knowledge) {
    // Only the first bytes of a connection can be the HTTP/2 preface.
    client->h2_prior_knowledge = false;
    if (result == 0 && h2_preface_begins(buf, nread)) {
      stop_idle_timer(client);
      if (!h2_begin(client, buf, nread)) close_client(client);
      client_release(client);
      return;
    }
  }
  // Read on only while the head is incomplete; once the handler took the request, nothing more
  // is read until the host answers it (or asks for its body, which starts body mode).
  if (_on_recv_result(client, result, buf, nread, false) && client->recv == RECV_HEAD) {
    int32_t code = start_receive(client, _on_recv_result_header);
    if (code != 0) {
      http_log_internal(1, "_on_recv_result_header, recv fail, err=%d", code);
      _on_recv_fail(client, code);
    }
  }
  client_release(client);
}

void on_recv_request_body(tcp_conn* conn, int32_t result, char* buf, int32_t nread, void* ctx) {
  if (drained_after_refusal(conn, result, buf, nread, ctx)) return;
  http_client* client = receive_completed(ctx);
  // A waiting request (RECV_PAUSED_BODY): reading resumes after the current one.
  if (_on_recv_result(client, result, buf, nread, true) && client->recv == RECV_BODY) {
    http_request* request = client->request;
    if (request && (request_flags(request) & REQUEST_BODY_REFUSED)) {
      // The host refused the rest of this body: nothing more is read; the connection closes
      // after its answer.
      recv_leave_body(client);
    } else if (client->early_body_len > 0) {
      // Nobody has asked for these body bytes yet: keep no more than this block of them.
      recv_to(client, RECV_BODY_STOPPED);
    } else {
      read_on_body(client);
    }
  }
  client_release(client);
}

void resume_reception(http_client* client) {
  if (!client || client_gone(client)) return;
  if (client->recv == RECV_ANSWERING || client->recv == RECV_LINGERING) {
    // Reading has stopped for a refused head: its answer may go now.
    client_hold(client);
    answer_refusal(client);
    client_release(client);
    return;
  }
  // No response of the connection is left to use the head buffer: an idle connection keeps none.
  if (!client->request && !client->detached && client->head_inline) {
    buf_pool_put(&client->server->head_pool, client->head_inline);
    client->head_inline = nullptr;
  }
  client_hold(client);
  // The next head is due within the head time-out from the end of this response.
  if (!client->request || client->request->state == REQ_HEAD) limits_head_start(client);
  // The waiting request begins once no other is current (a detached one may have just ended).
  if (recv_paused(client) && !client->request) resume_pipelined(client);
  // The answered request was head mode's: the next head is read.
  if (client->recv == RECV_AWAITING && !client->request) recv_to(client, RECV_HEAD);
  if (!client->recv_pending) {
    switch (client->recv) {
      case RECV_BODY_STOPPED:
        // The current request's first body bytes wait for its host to ask for them (the response
        // that just ended belonged to an earlier request): reading resumes when reception starts.
        if (client->request && client->early_body_len > 0) break;
        recv_to(client, RECV_BODY);
        read_on_body(client);
        break;
      case RECV_BODY:
        // Body mode stopped its receive for the waiting request; it reads on from here.
        read_on_body(client);
        break;
      case RECV_HEAD:
        // A refused head-mode receive is left to the idle timer.
        start_receive(client, _on_recv_result_header);
        break;
      default: break;
    }
  }
  // A request already under way is not idle: the timer would end it while it is being answered.
  if (!client_gone(client) && !client->request) start_idle_timer(client);
  // Waiting for the next head (a pipelined one may be on its way), nothing in progress: the cap
  // may close it to make room.
  if (!client_gone(client) && (!client->request || client->request->state == REQ_HEAD) && !client->detached)
    client_idle(client, false);
  client_release(client);
}

namespace {
void _on_linger_read(tcp_conn*, int32_t result, char* buf, int32_t nread, void* ctx) {
  http_client* client = receive_completed(ctx);
  recycle_recv_buf(client, buf);
  if (result == 0 && nread > 0) client->linger_dropped += static_cast<uint32_t>(nread);
  // The peer closed (or failed), sent its fill, or no receive can follow: the close completes.
  if (result != 0 || nread < 1 || client->linger_dropped >= kLingerBytes ||
      start_receive(client, _on_linger_read) != 0) {
    close_client(client);
  }
  client_release(client);
}
}  // namespace

void start_idle_timer(http_client* client) {
  uv_timer_t* timer = client->idle_handle;
  if (!timer) {
    timer = zalloc<uv_timer_t>();
    if (!timer) {
      // Without its timer an idle connection would stay open for good.  The caller holds the
      // client, so the close is carried out when it lets go.
      http_log_internal(0, "start_idle_timer, out of memory");
      close_client(client);
      return;
    }
    uv_timer_init(server_loop(client->server), timer);
    timer->data = client;
    client->idle_handle = timer;
  }
  // Widened with its sign: a negative option value is a time-out that never expires.
  uint64_t timeout = static_cast<uint64_t>(static_cast<int64_t>(client->keepalive_timeout_ms));
  uint64_t now = uv_now(timer->loop);
  uint64_t deadline = timeout < UINT64_MAX - now ? now + timeout : UINT64_MAX;
  client->idle_deadline = deadline ? deadline : 1;
  // A timer due no later than the new deadline re-arms itself for the rest when it fires.
  if (client->idle_due != 0 && client->idle_due <= deadline) return;
  client->idle_due = deadline;
  uv_timer_start(timer, _on_idle_timeout, timeout, 0);
}

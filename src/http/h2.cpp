// HTTP/2 connections.  nghttp2 does the framing, HPACK and flow control; this file maps its
// session onto the connection's transport and each of its streams onto a client of its own.
//
// A stream's client is an ordinary http_client whose tcp_conn has the stream table below as its
// transport: the stream's request head is handed to the client's parser as the HTTP/1.1 text it
// stands for (a body without a length framed as chunks), so the request record, its captures and
// the host's handler are the ones of HTTP/1.x; the writer's head is read back (its own format)
// into a HEADERS submission, its pieces become DATA, and the stream's body bytes are what the
// client's receives hand over.  The stream client closes after its one response, which ends the
// stream (END_STREAM) when the response was complete and resets it (RST_STREAM CANCEL)
// otherwise.
//
// Everything here runs on the connection's loop.  nghttp2 is entered only from this file's own
// callbacks (a read, a write's completion, the due timer that runs the streams' completions), each
// with the connection held, so that no close frees the session under nghttp2; stream records are
// freed only by the sweep at the end of those callbacks.
#include "http/h2.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "base/alloc.h"
#include "base/list.h"
#include "http/client.h"
#include "http/http_server.h"
#include "http/limits.h"
#include "http/request.h"
#include "transport/tcp_conn.h"

namespace {
const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr int32_t kPrefaceLen = sizeof kPreface - 1;
}  // namespace

namespace {
std::atomic<uint32_t> g_held_peak{0};
}  // namespace

uint32_t h2_take_held_peak() { return g_held_peak.exchange(0); }

bool h2_preface_begins(const char* buf, int32_t nread) {
  int32_t n = nread < kPrefaceLen ? nread : kPrefaceLen;
  return buf && n > 0 && memcmp(buf, kPreface, static_cast<size_t>(n)) == 0;
}

#ifndef PORTICO_HAVE_NGHTTP2

bool h2_begin(http_client* client, char* buf, int32_t) {
  buf_pool_put(&client->server->recv_pool, buf);
  http_log_internal(0, "HTTP/2 is not built in");
  return false;
}

#else

#include <nghttp2/nghttp2.h>

namespace {
// A stream's window and the connection's: what a peer may send before the host has taken it.
constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnectionWindow = 1024 * 1024;
// Idle connections (no stream open) close with GOAWAY after this, unless the keep-alive or the
// head time-out says otherwise.
constexpr uint32_t kIdleMs = 30000;
// Frames are collected into one socket write up to about this many bytes.
constexpr uint32_t kWriteBatch = 64 * 1024;
// The batch buffer an idle connection keeps; one grown past it by large answers is given back.
constexpr uint32_t kIdleOutKept = 4 * 1024;
// Rounds of the streams' completions run in one turn before its frames are written.
constexpr int kDueRounds = 4;
// The parser's own cap on a head; a stream's head text is refused beyond it (or beyond the
// server's head cap when smaller) before it is ever parsed.
constexpr uint32_t kHeadCap = 80 * 1024;
// Floods are counted per connection in windows of this length.
constexpr uint64_t kFloodWindowMs = 1000;
// Frames that ask for no request work (PING, SETTINGS, PRIORITY, DATA without payload or end) a
// connection may send in one window; past it the connection goes with ENHANCE_YOUR_CALM.
constexpr uint32_t kEmptyFrameBudget = 1000;
// Streams reset by the peer before the host answered them, per window: at least this many, or
// twice the stream cap when that is more.
constexpr uint32_t kResetBudget = 200;
// ACKs (PING, SETTINGS) nghttp2 keeps queued for a peer that does not read before it gives up on
// the connection.
constexpr size_t kMaxOutboundAck = 100;
// nghttp2's error for a header block in more CONTINUATION frames than it takes, where the
// library has that cap (our own cap on the block's bytes holds either way).
constexpr int kTooManyContinuations = -905;
// A GOAWAY of ours that the peer does not take (it does not read) closes the connection by then.
constexpr uint64_t kGoawayWaitMs = 2000;

struct h2_session;

struct h2_stream {
  h2_session* session;  // null once the connection's session went
  int32_t id;
  http_client* client;  // the stream's client; null once it closed
  tcp_conn* conn;       // its transport record (null with the client)
  list_node link;       // session->streams
  // The request head while its HEADERS arrive: method, target and authority, then the lines.
  char* method;
  char* path;
  char* authority;
  char* lines;
  uint32_t lines_len;
  uint32_t lines_cap;
  char* cookie;  // the cookie fields joined
  uint32_t cookie_len;
  uint32_t cookie_cap;
  uint32_t head_bytes;
  uint64_t head_deadline;  // the head time-out of HEADERS still without END_HEADERS (0: none)
  bool head_bad;           // a field we cannot carry (CONNECT, a head beyond the cap): the stream is reset
  bool is_head;            // the method is HEAD: its answer has no body
  bool chunked;            // the body is handed to the parser as chunks (no content-length)
  bool peer_ended;         // END_STREAM came
  bool closed;             // nghttp2 closed the stream
  bool end_sent;           // our END_STREAM went out
  bool answered;           // a final head was submitted
  bool finished;           // the writer handed over the response's end
  bool send_due;           // a send is complete: its callback is due
  bool recv_out;           // the client's receive is outstanding
  bool cut;                // the client closes on the next run of the completions (reset, failure)
  // The response piece being turned into DATA: the writer's memory until its callback.
  const char* out;
  uint32_t out_len;
  uint32_t out_off;
  // Body bytes received and not yet handed to the client, and how many of them nghttp2 counts
  // against the windows (the chunk framing is ours).
  char* in;
  uint32_t in_len;
  uint32_t in_cap;
  uint32_t in_unconsumed;
};

struct h2_session {
  nghttp2_session* ng;
  http_client* client;  // the connection
  tcp_conn* conn;
  list_node streams;
  uint32_t stream_count;
  char* out;  // frames collected for the one socket write in flight
  uint32_t out_len;
  uint32_t out_cap;
  bool writing;
  uv_timer_t* due;  // runs the streams' completions on the next turn
  bool due_armed;
  uv_timer_t* idle;  // GOAWAY after the idle time without a stream
  // The deadlines of the watch timer: the send time-out of the write in flight, the wait for a
  // GOAWAY of ours to go out, and (in the streams) the head time-out of HEADERS under way.
  uv_timer_t* watch;
  uint64_t write_deadline;
  uint64_t close_deadline;
  uint32_t send_timeout_ms;
  uint32_t head_timeout_ms;
  // The flood counters of the current window.
  uint64_t window_start;
  uint32_t resets;
  uint32_t empties;
  uint32_t reset_budget;
  uint32_t block_bytes;  // the header block under way, as received (HPACK-coded)
  bool goaway;           // a GOAWAY of ours is submitted: nothing more of the peer is taken
};

h2_stream* stream_of(tcp_conn* conn) { return static_cast<h2_stream*>(conn->carried); }

void _h2_due(uv_timer_t* timer);
void pump(h2_session* s);

uint64_t loop_now(h2_session* s) { return uv_now(server_loop(s->client->server)); }

// Ends the connection with GOAWAY (nothing more of the peer is read) and a bound on the wait for
// it to go out.  False when not even the GOAWAY could be submitted: the caller closes.
bool go_away(h2_session* s, uint32_t code) {
  if (s->goaway) return true;
  s->goaway = true;
  s->close_deadline = loop_now(s) + kGoawayWaitMs;
  return nghttp2_session_terminate_session(s->ng, code) == 0;
}

// A flood counter of the current window: true when it went past its budget.
bool count_flood(h2_session* s, uint32_t* counter, uint32_t budget) {
  uint64_t now = loop_now(s);
  if (now - s->window_start >= kFloodWindowMs) {
    s->window_start = now;
    s->resets = 0;
    s->empties = 0;
  }
  return ++*counter > budget;
}

void arm_due(h2_session* s) {
  if (!s || s->due_armed) return;
  s->due_armed = true;
  uv_timer_start(s->due, _h2_due, 0, 0);
}

void free_stream(h2_stream* st) {
  if (st->link.next) list_remove(&st->link);
  free(st->method);
  free(st->path);
  free(st->authority);
  free(st->lines);
  free(st->cookie);
  free(st->in);
  free(st);
}

// Window bytes the client will never take go back to the peer.
void give_back(h2_stream* st) {
  if (st->session && st->in_unconsumed > 0) nghttp2_session_consume(st->session->ng, st->id, st->in_unconsumed);
  st->in_unconsumed = 0;
  st->in_len = 0;
}

// ---- The stream as a transport of its client -------------------------------------------------

// The writer's head (its own format: "HTTP/1.1 NNN reason", then "Name: value" lines, CR LF each,
// and an empty line) as a HEADERS submission.  Hop-by-hop lines have no place on HTTP/2.
int32_t submit_head(h2_stream* st, const char* data, uint32_t len) {
  static const char* const kDropped[] = {"connection", "keep-alive", "transfer-encoding", "upgrade",
                                         "proxy-connection"};
  if (len < 12 || memcmp(data, "HTTP/1.", 7) != 0) return -1;
  char* text = static_cast<char*>(heap_alloc(len + 1));
  if (!text) return -1;
  memcpy(text, data, len);
  text[len] = '\0';
  uint32_t lines = 0;
  for (uint32_t i = 0; i < len; ++i) lines += text[i] == '\n';
  nghttp2_nv* nv = static_cast<nghttp2_nv*>(heap_alloc(sizeof(nghttp2_nv) * (lines + 1)));
  if (!nv) {
    free(text);
    return -1;
  }
  char* status = text + 9;
  int code = atoi(status);
  size_t n = 0;
  nv[n++] = nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(":status")), reinterpret_cast<uint8_t*>(status),
                       7, 3, NGHTTP2_NV_FLAG_NONE};
  bool empty_body = st->is_head || code == 204 || code == 304;
  char* line = strstr(text, "\r\n");
  while (line && line[2] != '\r' && line[2] != '\0') {
    char* name = line + 2;
    char* end = strstr(name, "\r\n");
    if (!end) break;
    char* colon = static_cast<char*>(memchr(name, ':', static_cast<size_t>(end - name)));
    line = end;
    if (!colon) continue;
    for (char* p = name; p < colon; ++p)
      if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    size_t name_len = static_cast<size_t>(colon - name);
    char* value = colon + 1;
    while (value < end && (*value == ' ' || *value == '\t')) ++value;
    bool dropped = false;
    for (const char* hop : kDropped)
      dropped = dropped || (strlen(hop) == name_len && memcmp(hop, name, name_len) == 0);
    if (dropped) continue;
    size_t value_len = static_cast<size_t>(end - value);
    if (name_len == 14 && memcmp(name, "content-length", 14) == 0 && value_len == 1 && *value == '0')
      empty_body = true;
    nv[n++] = nghttp2_nv{reinterpret_cast<uint8_t*>(name), reinterpret_cast<uint8_t*>(value), name_len, value_len,
                         NGHTTP2_NV_FLAG_NONE};
  }
  nghttp2_session* ng = st->session->ng;
  int rv;
  if (code >= 100 && code < 200) {
    // An interim answer (100 Continue); the final head follows.
    rv = code == 101 ? -1 : nghttp2_submit_headers(ng, NGHTTP2_FLAG_NONE, st->id, nullptr, nv, n, nullptr);
  } else {
    nghttp2_data_provider body;
    body.source.ptr = st;
    body.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) -> ssize_t {
      h2_stream* stream = static_cast<h2_stream*>(source->ptr);
      if (stream->out && stream->out_off < stream->out_len) {
        size_t take = stream->out_len - stream->out_off;
        if (take > length) take = length;
        memcpy(buf, stream->out + stream->out_off, take);
        stream->out_off += static_cast<uint32_t>(take);
        if (stream->out_off == stream->out_len) {
          // The piece is with the session: the writer may hand the next one.
          stream->out = nullptr;
          stream->send_due = true;
          arm_due(stream->session);
        }
        return static_cast<ssize_t>(take);
      }
      if (stream->finished) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      return NGHTTP2_ERR_DEFERRED;
    };
    rv = nghttp2_submit_response(ng, st->id, nv, n, empty_body ? nullptr : &body);
    if (rv == 0) st->answered = true;
  }
  free(nv);
  free(text);
  return rv == 0 ? 0 : -1;
}

int32_t stream_send(tcp_conn* conn, char* data, uint32_t len, void* ctx, transport_send_cb cb) {
  h2_stream* st = stream_of(conn);
  if (!st || !st->session || st->closed || st->finished || st->send_due || st->out) return TRANSPORT_ERR_WRITE;
  if (!st->answered) {
    if (submit_head(st, data, len) != 0) {
      http_log_internal(0, "HTTP/2 head refused, stream=%d", st->id);
      return TRANSPORT_ERR_WRITE;
    }
    st->send_due = true;
  } else if (len == 0) {
    st->send_due = true;
  } else {
    st->out = data;
    st->out_len = len;
    st->out_off = 0;
    nghttp2_session_resume_data(st->session->ng, st->id);
  }
  conn->send_buf = uv_buf_init(data, len);
  conn->send_ctx = ctx;
  conn->send_cb = cb;
  arm_due(st->session);
  return 0;
}

int32_t stream_recv(tcp_conn* conn, char* buf, uint32_t len, void* ctx, transport_recv_cb cb) {
  h2_stream* st = stream_of(conn);
  if (!st || !st->session || st->recv_out) return TRANSPORT_ERR_READ;
  conn->recv_buf = uv_buf_init(buf, len);
  conn->recv_ctx = ctx;
  conn->recv_cb = cb;
  st->recv_out = true;
  if (st->in_len > 0) arm_due(st->session);
  return 0;
}

// The writer handed over the response's end: the last DATA carries END_STREAM.
void stream_finish(tcp_conn* conn) {
  h2_stream* st = stream_of(conn);
  if (!st || st->finished) return;
  st->finished = true;
  if (!st->session) return;
  if (st->answered && !st->closed) nghttp2_session_resume_data(st->session->ng, st->id);
  arm_due(st->session);
}

// The stream's client closed.  A response that did not end resets the stream; the body bytes
// its host never took go back to the peer's window.
void stream_release(tcp_conn* conn) {
  h2_stream* st = stream_of(conn);
  conn->stream = nullptr;  // the carrying connection's: not this record's to close
  conn->carried = nullptr;
  if (!st) return;
  st->client = nullptr;
  st->conn = nullptr;
  st->out = nullptr;
  st->send_due = false;
  st->recv_out = false;
  h2_session* s = st->session;
  if (!s) {
    free_stream(st);
    return;
  }
  if (!st->closed && (!st->finished || !st->answered))
    nghttp2_submit_rst_stream(s->ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
  give_back(st);
  arm_due(s);
}

const transport_ops kStreamOps = {
    nullptr,         // accept: a stream is open from its HEADERS
    stream_send,     // send
    stream_recv,     // recv
    nullptr,         // send_file: file bytes go through send as DATA
    nullptr,         // setup
    nullptr,         // flush
    stream_release,  // release
    nullptr,         // destroy
    nullptr,         // shared_free
    nullptr,         // shared
    false,           // handshakes
    nullptr,         // send_framed
    stream_finish,   // finish
    nullptr,         // agreed_h2
    nullptr,         // send_now: a stream's bytes are frames of the session
};

// ---- Streams' requests -----------------------------------------------------------------------

bool append(char** buf, uint32_t* len, uint32_t* cap, const char* at, size_t n) {
  if (n == 0) return true;
  if (*len + n > *cap) {
    uint32_t want = *cap ? *cap : 256;
    while (want < *len + n) want *= 2;
    char* grown = static_cast<char*>(heap_realloc(*buf, want));
    if (!grown) return false;
    *buf = grown;
    *cap = want;
  }
  memcpy(*buf + *len, at, n);
  *len += static_cast<uint32_t>(n);
  return true;
}

// The stream's client, made when its head is complete; its options are the connection's as they
// are now (options set through a stream's record reach the connection too: see options.cpp).
http_client* stream_client(h2_session* s, h2_stream* st) {
  http_client* parent = s->client;
  http_client* client = zalloc<http_client>();
  tcp_conn* conn = client ? tcp_conn_new(&kStreamOps) : nullptr;
  if (!conn) {
    free(client);
    return nullptr;
  }
  http_server* server = parent->server;
  conn->recv_pool = &server->recv_pool;
  conn->stream = parent->conn->stream;
  conn->carried = st;
  client->conn = conn;
  client->server = server;
  // The body and send time-outs watch each stream as they watch a connection: a stream whose
  // body stalls, or whose response the peer's window holds back, is reset.
  if (!limits_accept(client, &server->limits, false)) {
    tcp_conn_free(conn);
    free(client);
    return nullptr;
  }
  http_parser_init(&client->parser, HTTP_REQUEST);
  client->keepalive_timeout_ms = 0;  // one response, then the stream ends
  client->file_chunk_size = parent->file_chunk_size;
  client->progress_interval_ms = parent->progress_interval_ms;
  client->progress_cb = parent->progress_cb;
  client->option5_ptr = parent->option5_ptr;
  client->h2_stream = st;
  client->h2_parent = parent;
  list_insert_tail(&server->clients, &client->link);  // found by its requests' ids; not counted
  st->client = client;
  st->conn = conn;
  return client;
}

// The head is complete: it goes to the stream's client as HTTP/1.1 text.  False: the stream is
// reset (refused head, the host's handler said no, no memory).
bool start_request(h2_session* s, h2_stream* st) {
  if (st->head_bad || !st->method || !st->path) return false;
  char* text = nullptr;
  uint32_t len = 0;
  uint32_t cap = 0;
  bool ok = append(&text, &len, &cap, st->method, strlen(st->method)) && append(&text, &len, &cap, " ", 1) &&
            append(&text, &len, &cap, st->path, strlen(st->path)) && append(&text, &len, &cap, " HTTP/1.1\r\n", 11);
  if (ok && st->authority)
    ok = append(&text, &len, &cap, "host:", 5) && append(&text, &len, &cap, st->authority, strlen(st->authority)) &&
         append(&text, &len, &cap, "\r\n", 2);
  if (ok && st->lines_len) ok = append(&text, &len, &cap, st->lines, st->lines_len);
  if (ok && st->cookie_len)
    ok = append(&text, &len, &cap, "cookie:", 7) && append(&text, &len, &cap, st->cookie, st->cookie_len) &&
         append(&text, &len, &cap, "\r\n", 2);
  // A body of unknown length reaches the parser as chunks; the request never shows the line.
  if (ok && st->chunked) ok = append(&text, &len, &cap, "transfer-encoding:chunked\r\n", 27);
  ok = ok && append(&text, &len, &cap, "\r\n", 2);
  http_client* client = ok ? stream_client(s, st) : nullptr;
  if (!client) {
    free(text);
    http_log_internal(0, "HTTP/2 stream %d: out of memory", st->id);
    return false;
  }
  free(st->lines);
  free(st->cookie);
  st->lines = st->cookie = nullptr;
  st->lines_len = st->lines_cap = st->cookie_len = st->cookie_cap = 0;
  client_hold(client);
  int32_t parsed = http_request_parse(text, static_cast<int32_t>(len), client);
  free(text);
  if (parsed != 0) {
    http_log_internal(0, "_on_recv_result, parse http message error, code: %d", parsed);
    close_client(client);
  }
  client_release(client);
  return true;
}

int on_begin_headers(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  h2_session* s = static_cast<h2_session*>(user);
  // After our GOAWAY nothing more of the peer's is taken, not even the rest of this read.
  if (s->goaway) return NGHTTP2_ERR_CALLBACK_FAILURE;
  h2_stream* st = zalloc<h2_stream>();
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  st->session = s;
  st->id = frame->hd.stream_id;
  if (s->head_timeout_ms) st->head_deadline = loop_now(s) + s->head_timeout_ms;
  list_insert_tail(&s->streams, &st->link);
  ++s->stream_count;
  nghttp2_session_set_stream_user_data(ng, st->id, st);
  return 0;
}

// A header block is decoded as it comes and what is beyond the head cap is not kept; still, one
// that goes on and on (endless CONTINUATION) costs work for nothing: twice the cap of coded
// bytes is more than any head within the cap needs, and ends the connection.
int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
  h2_session* s = static_cast<h2_session*>(user);
  if (hd->type == NGHTTP2_HEADERS) s->block_bytes = 0;
  if (hd->type != NGHTTP2_HEADERS && hd->type != NGHTTP2_CONTINUATION) return 0;
  uint32_t cap = s->client->max_head_bytes;
  if (cap == 0 || cap > kHeadCap) cap = kHeadCap;
  s->block_bytes += static_cast<uint32_t>(hd->length);
  if (s->block_bytes <= 2 * cap || s->goaway) return 0;
  http_log_internal(0, "HTTP/2 stream %d: header block beyond %u bytes, GOAWAY", hd->stream_id, 2 * cap);
  if (!go_away(s, NGHTTP2_ENHANCE_YOUR_CALM)) close_client(s->client);
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

bool is(const uint8_t* name, size_t len, const char* want) {
  return strlen(want) == len && memcmp(name, want, len) == 0;
}

int on_header(nghttp2_session* ng, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
              const uint8_t* value, size_t valuelen, uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  h2_stream* st = static_cast<h2_stream*>(nghttp2_session_get_stream_user_data(ng, frame->hd.stream_id));
  if (!st || st->head_bad) return 0;
  uint32_t cap = st->session->client->max_head_bytes;
  if (cap == 0 || cap > kHeadCap) cap = kHeadCap;
  st->head_bytes += static_cast<uint32_t>(namelen + valuelen + 3);
  if (st->head_bytes > cap) {
    http_log_internal(0, "HTTP/2 stream %d: head beyond %u bytes", st->id, cap);
    st->head_bad = true;
    return 0;
  }
  const char* v = reinterpret_cast<const char*>(value);
  char** pseudo = is(name, namelen, ":method")      ? &st->method
                  : is(name, namelen, ":path")      ? &st->path
                  : is(name, namelen, ":authority") ? &st->authority
                                                    : nullptr;
  if (pseudo) {
    free(*pseudo);
    if (!(*pseudo = heap_strndup(v, valuelen))) st->head_bad = true;
    if (pseudo == &st->method) {
      st->is_head = is(value, valuelen, "HEAD");
      // A tunnel has no place in this library's HTTP/2.
      if (is(value, valuelen, "CONNECT")) st->head_bad = true;
    }
    return 0;
  }
  if (namelen > 0 && name[0] == ':') return 0;               // :scheme and the like
  if (st->authority && is(name, namelen, "host")) return 0;  // :authority names it
  if (is(name, namelen, "cookie")) {
    // HTTP/2 may split the cookies over several fields; HTTP/1.1 has them on one line.
    if ((st->cookie_len > 0 && !append(&st->cookie, &st->cookie_len, &st->cookie_cap, "; ", 2)) ||
        !append(&st->cookie, &st->cookie_len, &st->cookie_cap, v, valuelen))
      st->head_bad = true;
    return 0;
  }
  if (!append(&st->lines, &st->lines_len, &st->lines_cap, reinterpret_cast<const char*>(name), namelen) ||
      !append(&st->lines, &st->lines_len, &st->lines_cap, ":", 1) ||
      !append(&st->lines, &st->lines_len, &st->lines_cap, v, valuelen) ||
      !append(&st->lines, &st->lines_len, &st->lines_cap, "\r\n", 2))
    st->head_bad = true;
  return 0;
}

bool has_length_line(const h2_stream* st) {
  if (!st->lines) return false;
  const char* p = st->lines;
  const char* end = st->lines + st->lines_len;
  while (p < end) {
    if (end - p >= 15 && memcmp(p, "content-length:", 15) == 0) return true;
    const char* eol = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!eol) break;
    p = eol + 1;
  }
  return false;
}

// The peer ended its side: a chunked body gets its last chunk.
void peer_end(h2_stream* st) {
  if (st->peer_ended) return;
  st->peer_ended = true;
  if (st->chunked && st->client) {
    if (!append(&st->in, &st->in_len, &st->in_cap, "0\r\n\r\n", 5)) st->cut = true;
    arm_due(st->session);
  }
}

// Frames that cost us work (an ACK to write, a stream's request) but carry nothing a request
// needs: past their budget the connection goes.  True when it did.
bool flooded(h2_session* s, const nghttp2_frame* frame, const h2_stream* st) {
  if (s->goaway) return true;
  uint8_t type = frame->hd.type;
  bool ack = (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0;
  bool empty = ((type == NGHTTP2_PING || type == NGHTTP2_SETTINGS) && !ack) || type == NGHTTP2_PRIORITY ||
               (type == NGHTTP2_DATA && frame->hd.length == 0 && !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM));
  const char* what = nullptr;
  if (empty && count_flood(s, &s->empties, kEmptyFrameBudget)) what = "frames without content";
  // Streams the peer opens and cancels before the host could answer make the host work for
  // nothing, and the stream cap does not hold them back.
  if (type == NGHTTP2_RST_STREAM && st && !st->answered && count_flood(s, &s->resets, s->reset_budget))
    what = "streams reset before their answer";
  if (!what) return false;
  http_log_internal(0, "HTTP/2 connection: too many %s, GOAWAY", what);
  if (!go_away(s, NGHTTP2_ENHANCE_YOUR_CALM)) close_client(s->client);
  return true;
}

int on_frame_recv(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
  h2_session* s = static_cast<h2_session*>(user);
  h2_stream* st = static_cast<h2_stream*>(nghttp2_session_get_stream_user_data(ng, frame->hd.stream_id));
  if (flooded(s, frame, st)) return NGHTTP2_ERR_CALLBACK_FAILURE;
  if (!st) return 0;
  bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    st->head_deadline = 0;
    st->chunked = !ends && !has_length_line(st);
    st->peer_ended = ends;
    if (!start_request(s, st)) {
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
    }
    return 0;
  }
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && ends) peer_end(st);
  return 0;
}

int on_data_chunk(nghttp2_session* ng, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void*) {
  h2_stream* st = static_cast<h2_stream*>(nghttp2_session_get_stream_user_data(ng, stream_id));
  if (!st || !st->client || st->cut) {
    // Nobody takes these bytes: the window goes back at once.
    nghttp2_session_consume(ng, stream_id, len);
    return 0;
  }
  char line[16];
  int line_len = st->chunked ? snprintf(line, sizeof line, "%zx\r\n", len) : 0;
  bool ok = append(&st->in, &st->in_len, &st->in_cap, line, static_cast<size_t>(line_len)) &&
            append(&st->in, &st->in_len, &st->in_cap, reinterpret_cast<const char*>(data), len) &&
            (!st->chunked || append(&st->in, &st->in_len, &st->in_cap, "\r\n", 2));
  st->in_unconsumed += static_cast<uint32_t>(len);
  uint32_t peak = g_held_peak.load(std::memory_order_relaxed);
  while (st->in_len > peak && !g_held_peak.compare_exchange_weak(peak, st->in_len, std::memory_order_relaxed)) {
  }
  if (!ok) {
    give_back(st);
    st->cut = true;
  }
  if (st->recv_out || st->cut) arm_due(st->session);
  return 0;
}

int on_frame_send(nghttp2_session* ng, const nghttp2_frame* frame, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  h2_stream* st = static_cast<h2_stream*>(nghttp2_session_get_stream_user_data(ng, frame->hd.stream_id));
  if (!st) return 0;
  st->end_sent = true;
  // The answer is complete while the peer still sends a body nobody reads: it may stop.
  if (!st->client && !st->peer_ended) nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  return 0;
}

int on_stream_close(nghttp2_session* ng, int32_t stream_id, uint32_t error_code, void*) {
  h2_stream* st = static_cast<h2_stream*>(nghttp2_session_get_stream_user_data(ng, stream_id));
  if (!st) return 0;
  nghttp2_session_set_stream_user_data(ng, stream_id, nullptr);
  st->closed = true;
  // The client still waits for its response's end (or for its body) after a reset or a failure,
  // or has not closed yet after a complete response: it closes on the next run of the completions.
  if (st->client && (st->finished || !(st->end_sent && error_code == NGHTTP2_NO_ERROR))) {
    st->cut = true;
    arm_due(st->session);
  }
  return 0;
}

// ---- The connection -------------------------------------------------------------------------

void _h2_idle(uv_timer_t* timer);
void _h2_watch(uv_timer_t* timer);
void _h2_read(tcp_conn* conn, int32_t result, char* buf, int32_t nread, void* ctx);

void close_handle(uv_timer_t* timer) {
  if (timer) uv_close(reinterpret_cast<uv_handle_t*>(timer), [](uv_handle_t* h) { free(h); });
}

// The watch timer is due at the earliest of its deadlines, or stops.
void arm_watch(h2_session* s) {
  uint64_t next = 0;
  auto take = [&next](uint64_t deadline) {
    if (deadline != 0 && (next == 0 || deadline < next)) next = deadline;
  };
  take(s->write_deadline);
  take(s->close_deadline);
  for (list_node* node = s->streams.next; node != &s->streams; node = node->next)
    take(list_entry(node, h2_stream, link)->head_deadline);
  if (next == 0) {
    uv_timer_stop(s->watch);
    return;
  }
  uint64_t now = loop_now(s);
  uv_timer_start(s->watch, _h2_watch, next > now ? next - now : 0, 0);
}

// The idle time of a connection without streams: read when the last stream went, since a stream's
// host may have set the connection's keep-alive time-out meanwhile.
uint32_t idle_ms(const h2_session* s) {
  int32_t keepalive = s->client->keepalive_timeout_ms;
  if (keepalive > 0) return static_cast<uint32_t>(keepalive);
  return s->head_timeout_ms > 0 ? s->head_timeout_ms : kIdleMs;
}

// Streams whose client and nghttp2 stream are both gone; then the idle time-out and the cap's idle
// list follow whether any stream is left.
void sweep(h2_session* s) {
  for (list_node* node = s->streams.next; node != &s->streams;) {
    h2_stream* st = list_entry(node, h2_stream, link);
    node = node->next;
    if (st->client || !st->closed) continue;
    --s->stream_count;
    free_stream(st);
  }
  http_client* client = s->client;
  if (s->stream_count == 0) {
    if (!uv_is_active(reinterpret_cast<uv_handle_t*>(s->idle))) uv_timer_start(s->idle, _h2_idle, idle_ms(s), 0);
    if (!s->writing && s->out_len == 0 && s->out_cap > kIdleOutKept) {
      free(s->out);
      s->out = nullptr;
      s->out_cap = 0;
    }
    if (!client_gone(client)) client_idle(client, false);
  } else {
    uv_timer_stop(s->idle);
    client_busy(client);
  }
  arm_watch(s);
}

void _h2_written(tcp_conn*, int32_t result, char*, uint32_t, void* ctx) {
  h2_session* s = static_cast<h2_session*>(ctx);
  http_client* client = s->client;
  client_hold(client);
  s->writing = false;
  s->out_len = 0;
  s->write_deadline = 0;
  if (result != 0) {
    http_log_internal(0, "write buf err %d or client is closing", result);
    close_client(client);
  } else {
    // What the session has meanwhile goes out at the turn's end, with what the turn adds.
    arm_due(s);
    if (!client_gone(client)) arm_watch(s);
  }
  client_release(client);
}

// Frames the session has to send are added to the batch, up to its size; false when the
// connection had to close.
bool collect(h2_session* s) {
  http_client* client = s->client;
  while (s->out_len < kWriteBatch) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(s->ng, &data);
    if (n < 0) {
      http_log_internal(0, "HTTP/2 session send failed: %s", nghttp2_strerror(static_cast<int>(n)));
      close_client(client);
      return false;
    }
    if (n == 0) break;
    if (!append(&s->out, &s->out_len, &s->out_cap, reinterpret_cast<const char*>(data), static_cast<size_t>(n))) {
      http_log_internal(0, "HTTP/2 session: out of memory");
      close_client(client);
      return false;
    }
  }
  return true;
}

// Collects what the session has to send into one write, when none is in flight.  A session that
// neither reads nor writes any more (after GOAWAY) closes its connection.
void pump(h2_session* s) {
  http_client* client = s->client;
  if (s->writing || client_gone(client)) return;
  if (!collect(s)) return;
  if (s->out_len > 0) {
    s->conn->more_follows = false;
    if (s->conn->ops->send(s->conn, s->out, s->out_len, s, _h2_written) != 0) {
      close_client(client);
      return;
    }
    s->writing = true;
    // One batch is small: a write that does not complete within the send time-out is a peer that
    // does not read.
    if (s->send_timeout_ms) s->write_deadline = loop_now(s) + s->send_timeout_ms;
    return;
  }
  if (!nghttp2_session_want_read(s->ng) && !nghttp2_session_want_write(s->ng)) close_client(client);
}

bool read_on(h2_session* s) {
  if (client_gone(s->client) || !nghttp2_session_want_read(s->ng)) return true;
  return s->conn->ops->recv(s->conn, nullptr, HTTP_RECV_BUF_SIZE, s, _h2_read) == 0;
}

// Received bytes go to the session (the buffer back to the pool); then what it has to say is
// written and reading goes on.
void take_bytes(h2_session* s, char* buf, int32_t nread) {
  http_client* client = s->client;
  if (buf && nread > 0) {
    ssize_t rv = nghttp2_session_mem_recv(s->ng, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(nread));
    if (rv < 0 && !s->goaway) {
      http_log_internal(0, "HTTP/2 session receive failed: %s", nghttp2_strerror(static_cast<int>(rv)));
      // What can still tell the peer why goes out before the close (not after a bad preface).  A
      // peer that floods us (ACKs it does not read, endless CONTINUATION) is told to calm down.
      uint32_t code = rv == NGHTTP2_ERR_FLOODED || rv == kTooManyContinuations ? NGHTTP2_ENHANCE_YOUR_CALM
                                                                               : NGHTTP2_PROTOCOL_ERROR;
      if (rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC || !go_away(s, code)) close_client(client);
    }
  }
  buf_pool_put(&client->server->recv_pool, buf);
  // The answers to this read (and what their completions add) leave together at the turn's end.
  arm_due(s);
  if (!read_on(s)) close_client(client);
  sweep(s);
}

void _h2_read(tcp_conn*, int32_t result, char* buf, int32_t nread, void* ctx) {
  h2_session* s = static_cast<h2_session*>(ctx);
  http_client* client = s->client;
  client_hold(client);
  if (result != 0 || nread < 1) {
    http_log_internal(3, "HTTP/2 connection ended by the peer, result=%d", result);
    buf_pool_put(&client->server->recv_pool, buf);
    close_client(client);
  } else {
    take_bytes(s, buf, nread);
  }
  client_release(client);
}

// The streams' completions: a send whose piece is with the session, body bytes for a receive
// that waits, a stream that the peer reset.  Each may call the host, which may close clients;
// records stay until the sweep.
void run_completions(h2_session* s) {
  for (list_node* node = s->streams.next; node != &s->streams; node = node->next) {
    h2_stream* st = list_entry(node, h2_stream, link);
    if (st->client && st->send_due) {
      st->send_due = false;
      _tcp_send_notify_result(st->conn, 0);
    }
    if (st->client && st->recv_out && st->in_len > 0 && !st->cut) {
      tcp_conn* conn = st->conn;
      if (!conn->recv_buf.base && !tcp_conn_lend_recv_buf(conn)) {
        st->cut = true;
      } else {
        uint32_t n = st->in_len < conn->recv_buf.len ? st->in_len : static_cast<uint32_t>(conn->recv_buf.len);
        memcpy(conn->recv_buf.base, st->in, n);
        memmove(st->in, st->in + n, st->in_len - n);
        st->in_len -= n;
        uint32_t counted = n < st->in_unconsumed ? n : st->in_unconsumed;
        st->in_unconsumed -= counted;
        // The host takes these bytes now: the peer may send as many more.
        nghttp2_session_consume(s->ng, st->id, counted);
        st->recv_out = false;
        conn->nread = static_cast<int32_t>(n);
        _tcp_recv_notify_result(conn, 0);
      }
    }
    if (st->client && st->cut) close_client(st->client);
  }
}

// The completions, then the frames they make; a piece taken whole by the session makes its send
// complete, whose writer hands the next piece or the end, so a few rounds in the same turn let a
// small answer's head, body and end leave in one write instead of one per turn.
void _h2_due(uv_timer_t* timer) {
  h2_session* s = static_cast<h2_session*>(timer->data);
  http_client* client = s->client;
  client_hold(client);
  for (int round = 0; round < kDueRounds; ++round) {
    if (round > 0) uv_timer_stop(s->due);
    s->due_armed = false;
    run_completions(s);
    if (s->writing || client_gone(client) || !collect(s) || !s->due_armed) break;
  }
  pump(s);
  sweep(s);
  client_release(client);
}

void _h2_idle(uv_timer_t* timer) {
  h2_session* s = static_cast<h2_session*>(timer->data);
  http_client* client = s->client;
  client_hold(client);
  http_log_internal(1, "HTTP/2 connection idle: GOAWAY");
  if (!go_away(s, NGHTTP2_NO_ERROR)) close_client(client);
  pump(s);
  if (!client_gone(client)) arm_watch(s);
  client_release(client);
}

// A connection that does not take our bytes, or whose HEADERS stop half way, goes.  Only one
// header block is under way at a time (nothing else may come between its frames), so a stream
// whose head time-out expires holds up the whole connection: GOAWAY.
void _h2_watch(uv_timer_t* timer) {
  h2_session* s = static_cast<h2_session*>(timer->data);
  http_client* client = s->client;
  client_hold(client);
  uint64_t now = loop_now(s);
  if (s->close_deadline != 0 && now >= s->close_deadline) {
    http_log_internal(1, "HTTP/2 connection: GOAWAY not taken, close client");
    close_client(client);
  } else if (s->write_deadline != 0 && now >= s->write_deadline) {
    http_log_internal(1, "send time-out, no progress for %u ms, close client", s->send_timeout_ms);
    close_client(client);
  } else {
    for (list_node* node = s->streams.next; node != &s->streams; node = node->next) {
      h2_stream* st = list_entry(node, h2_stream, link);
      if (st->head_deadline == 0 || now < st->head_deadline) continue;
      http_log_internal(1, "HTTP/2 stream %d: request head time-out, GOAWAY", st->id);
      st->head_deadline = 0;
      if (!go_away(s, NGHTTP2_NO_ERROR)) close_client(client);
      pump(s);
      break;
    }
  }
  if (!client_gone(client)) arm_watch(s);
  client_release(client);
}

// The GOAWAY of a connection that closes now (the server's stop) goes out at once when its
// transport can write it so, after whatever the session still had to say; streams in flight are
// cut.  A write under way, or a socket that does not take it whole, leaves it out.
void send_last_goaway(h2_session* s) {
  tcp_conn* conn = s->conn;
  if (s->writing || !conn->stream || !conn->ops->send_now) return;
  if (!s->goaway && nghttp2_session_terminate_session(s->ng, NGHTTP2_NO_ERROR) != 0) return;
  s->goaway = true;
  // Frames a turn collected and had not written yet (its host closed the connection) go first.
  const uint8_t* data;
  ssize_t n;
  while ((n = nghttp2_session_mem_send(s->ng, &data)) > 0) {
    if (!append(&s->out, &s->out_len, &s->out_cap, reinterpret_cast<const char*>(data), static_cast<size_t>(n)))
      return;
  }
  if (s->out_len > 0) conn->ops->send_now(conn, s->out, s->out_len);
}

// The connection closes: its streams' clients with it, a last GOAWAY where its transport takes
// it at once, then the session.
void h2_close(http_client* client) {
  h2_session* s = static_cast<h2_session*>(client->h2_session);
  client->h2_session = nullptr;
  client->h2_close = nullptr;
  if (!s) return;
  send_last_goaway(s);
  while (!list_empty(&s->streams)) {
    h2_stream* st = list_entry(s->streams.next, h2_stream, link);
    list_remove(&st->link);
    st->link.next = st->link.prev = nullptr;
    st->session = nullptr;
    if (st->client) {
      // What the host still sets through the stream's record stays the stream's.
      st->client->h2_parent = nullptr;
      // Its release frees the record (at once, or when its callback on the stack returns; until
      // then it writes nothing: the connection's stream is about to go).
      st->conn->stream = nullptr;
      close_client(st->client);
    } else {
      free_stream(st);
    }
  }
  nghttp2_session_del(s->ng);
  close_handle(s->due);
  close_handle(s->idle);
  close_handle(s->watch);
  free(s->out);
  free(s);
}

nghttp2_session_callbacks* session_callbacks() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return nullptr;
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  return cbs;
}

void* mem_malloc(size_t size, void*) { return heap_alloc(size); }
void mem_free(void* p, void*) { free(p); }
void* mem_calloc(size_t count, size_t size, void*) { return heap_calloc(count, size); }
void* mem_realloc(void* p, size_t size, void*) { return heap_realloc(p, size); }
nghttp2_mem kMem = {nullptr, mem_malloc, mem_free, mem_calloc, mem_realloc};

nghttp2_session* new_session(h2_session* s, const server_limits& limits) {
  nghttp2_session_callbacks* cbs = session_callbacks();
  nghttp2_option* opt = nullptr;
  nghttp2_session* ng = nullptr;
  if (cbs && nghttp2_option_new(&opt) == 0) {
    // The host's reading gives the window back (nghttp2_session_consume), so a host that stops
    // reading stops the peer.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // A peer that sends PING or SETTINGS and never reads the ACKs is cut off early.
    nghttp2_option_set_max_outbound_ack(opt, kMaxOutboundAck);
    // nghttp2's own memory goes through ours, so that it fails as ours does.
    if (nghttp2_session_server_new3(&ng, cbs, s, opt, &kMem) != 0) ng = nullptr;
  }
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (!ng) return nullptr;
  uint32_t streams = limits.http2_max_streams ? limits.http2_max_streams : 100;
  nghttp2_settings_entry iv[3] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, streams},
                                  {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
                                  {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits.max_head_bytes}};
  size_t count = limits.max_head_bytes ? 3 : 2;
  if (nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, iv, count) != 0 ||
      nghttp2_session_set_local_window_size(ng, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) {
    nghttp2_session_del(ng);
    return nullptr;
  }
  return ng;
}
}  // namespace

bool h2_begin(http_client* client, char* buf, int32_t nread) {
  http_server* server = client->server;
  h2_session* s = zalloc<h2_session>();
  uv_timer_t* due = s ? zalloc<uv_timer_t>() : nullptr;
  uv_timer_t* idle = due ? zalloc<uv_timer_t>() : nullptr;
  uv_timer_t* watch = idle ? zalloc<uv_timer_t>() : nullptr;
  nghttp2_session* ng = watch ? new_session(s, server->limits) : nullptr;
  if (!ng) {
    http_log_internal(0, "HTTP/2 session: out of memory");
    buf_pool_put(&server->recv_pool, buf);
    free(watch);
    free(idle);
    free(due);
    free(s);
    return false;
  }
  s->ng = ng;
  s->client = client;
  s->conn = client->conn;
  list_init(&s->streams);
  uv_timer_init(server_loop(server), due);
  uv_timer_init(server_loop(server), idle);
  uv_timer_init(server_loop(server), watch);
  due->data = s;
  idle->data = s;
  watch->data = s;
  s->due = due;
  s->idle = idle;
  s->watch = watch;
  s->send_timeout_ms = server->limits.send_timeout_ms;
  s->head_timeout_ms = server->limits.head_timeout_ms;
  s->window_start = uv_now(server_loop(server));
  uint32_t streams = server->limits.http2_max_streams ? server->limits.http2_max_streams : 100;
  s->reset_budget = streams * 2 > kResetBudget ? streams * 2 : kResetBudget;
  client->h2_session = s;
  client->h2_close = h2_close;
  // The head time-out of HTTP/1.x does not apply: the idle time bounds a connection without
  // streams, and each stream's head is one frame sequence.
  limits_head_done(client);
  http_log_internal(2, "HTTP/2 connection");
  client_hold(client);
  take_bytes(s, buf, nread);
  client_release(client);
  return true;
}

#endif

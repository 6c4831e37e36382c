/*
 * portico: an embeddable HTTP/1.x and HTTPS server library.
 *
 * A host creates a server on the first free port of a range, runs its event loop on a thread of
 * its choosing (http_server_run), receives each parsed request through a callback on that loop
 * thread, and answers it from any thread by naming the request's id: a head-only status, a body
 * streamed in pieces, or a file (whole or a byte range).  Calls made off the loop thread are
 * queued onto it; every callback of a server runs on its loop thread.  A server may run several
 * loops (HTTP_OPT_LOOPS, below): then each connection's callbacks run on its own loop's thread,
 * and "the loop thread" of a request, below, is that one.
 *
 * Answering rules: a request is answered once.  Each answering call (http_response_status,
 * http_response_refuse, http_start_write_response, http_continue_write_buf, http_file_send_start,
 * http_start_recv_buf, http_stop_response) either returns 0, and then its end callback
 * (on_response_end, resp. on_recv_end) is called exactly once, later, on the loop thread; or it
 * returns -1 with one log line, no end callback follows and nothing changed: the request can
 * still be answered.  The one exception: on the loop thread, a request id that names no live
 * request gets -1 and also, within the call, the end callback with a placeholder request (zero-
 * filled but for user_data, the call's) and -1.  on_response_end's result: 0 the whole body was
 * handed to the transport, 1 the response was cut after its head began (connection closed or
 * stopped), -1 nothing was written: a request that still exists can then be answered again.  A
 * second start for a request that already has a response is refused: a file send on the loop
 * thread returns -1; every other start (and any queued from another thread) returns 0 and its
 * on_response_end gets -1, the record staying the caller's.  A body piece is handed over only when on_continue_write
 * asked for it; a piece offered while the previous one is still being written, or before the
 * response has started, is refused with -1 and changes nothing, so the bytes of two writes never
 * mix on a connection.  Status lines and header texts are checked before anything is queued: a
 * status outside 100-999, CR or LF in a reason, content type or extra header line, or an empty
 * extra line (it would end the head) is refused (-1) and nothing is written.
 *
 * Connections: the library closes a connection after a response when the connection's keep-alive
 * time-out is 0, the response's connection mode is 2, the request asked to close (a "close"
 * token in a Connection header, or HTTP/1.0 without "keep-alive"), or a body the client held back
 * for "Expect: 100-continue" was never asked for, or the request asked to change protocol
 * (Upgrade with "Connection: upgrade", or CONNECT) and was answered without the switch; the head
 * of every such response carries "Connection: close".  Likewise the head of a response after which an HTTP/1.0 connection stays
 * open carries "Connection: keep-alive", so that its client need not wait for a close; HTTP/1.1
 * heads get that line only from the record (the record's own mode stays as the host set it).
 * Heads whose framing could be read two ways (white space or other non-token bytes in a header
 * name, folded lines, Content-Length with Transfer-Encoding, differing Content-Lengths, a last
 * coding other than chunked, HTTP/1.1 without exactly one Host, several Host lines), a Host value
 * that is not host[:port] (a reg-name of letters, digits, "-._~!$&'()*+,;=" and %XX escapes, an
 * IPv4 address, or a bracketed IPv6 address or IPvFuture, then an optional ":" and digits; an
 * empty value counts as no Host line), and a version other than HTTP/1.x (HTTP/2.0, HTTP/0.9
 * and the like; HTTP/2 itself only through HTTP_OPT_HTTP2) are refused like any malformed head: closed without an answer, or answered first with
 * HTTP_OPT_ERROR_RESPONSES.  A coding list that ends in chunked ("gzip, chunked") is accepted
 * and its body handed over still coded.
 */
#ifndef PORTICO_H
#define PORTICO_H

#include <stdint.h>
#include <uv.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The exported functions.  On Windows the DLL's own build defines PORTICO_BUILDING (exports) and
 * a program linked with the library's objects directly defines PORTICO_STATIC; every other
 * includer is a consumer of portico.dll and imports. */
#if defined(_WIN32)
#if defined(PORTICO_BUILDING)
#define PORTICO_API __declspec(dllexport)
#elif defined(PORTICO_STATIC)
#define PORTICO_API
#else
#define PORTICO_API __declspec(dllimport)
#endif
#else
#define PORTICO_API __attribute__((visibility("default")))
#endif

typedef struct http_server http_server; /* opaque: one server */
typedef struct http_client http_client; /* opaque: one accepted connection */
typedef struct http_request http_request;
typedef struct http_response http_response;

/* Request states (http_request.state). */
#define REQ_HEAD 0         /* the head is being received */
#define REQ_ACCEPTED 1     /* the head is complete and the host took the request */
#define REQ_COMPLETE 2     /* the parser reported the end of the message */
#define REQ_SENDING_HEAD 3 /* the response head was handed to the transport */
#define REQ_SENDING_BODY 4 /* the first write of the response completed */
#define REQ_DONE 5         /* body received in full, or response sent in full */

/* Option levels and numbers for http_get_opt / http_set_opt.  Lengths: a value of a fixed size
 * (a uint32 or int is 4 bytes, the peer address 16, or 28 for an IPv6 peer) is refused (-1,
 * nothing read or written) when the stated length (*length for a get, length for a set) is
 * from 1 to one less than its size, or negative; 0 means "not given" (the buffer must hold the value) and a larger length
 * is fine.  A get sets *length to the bytes written (a text option: to the text's length).
 * Texts take a negative length as "NUL-terminated"; the pointer options (4, 5) ignore it. */
#define HTTP_OPT_LEVEL_SERVER 0
#define HTTP_OPT_LEVEL_CLIENT 1
#define HTTP_OPT_CLIENT_COUNT 0          /* level 0, get only: connected clients (uint32) */
#define HTTP_OPT_FILE_CHUNK_SIZE 0       /* level 1: file read size in bytes, 0 = 65536: it bounds the
                                            library's buffers and reads (the first read, with the head,
                                            takes at most 65536 where the system sends the rest from the
                                            file itself).  A piece the system sends from the file on
                                            plain TCP may be larger, up to 4 MiB (or this size when it
                                            is larger); progress reports stay time-based */
#define HTTP_OPT_SNDBUF 1                /* level 1: SO_SNDBUF, passed to the system */
#define HTTP_OPT_RCVBUF 2                /* level 1: SO_RCVBUF, passed to the system */
#define HTTP_OPT_KEEPALIVE_MS 3          /* level 1: idle time-out; 0 closes after each response */
#define HTTP_OPT_PROGRESS_CB 4           /* level 1, set: the value pointer is the callback */
#define HTTP_OPT_OPTION5_PTR 5           /* level 1, set: the value pointer is stored */
#define HTTP_OPT_PROGRESS_INTERVAL_MS 6  /* level 1: least gap between progress reports, 0 = 200 */
#define HTTP_OPT_PEER_ADDR 7             /* level 1, get only: the peer's socket address, below */
/* Option 7 writes a 16-byte sockaddr_in for an IPv4 peer, also for one that reached a server
 * listening on "::" (the system's v4-mapped ::ffff:a.b.c.d is given as the IPv4 address it
 * stands for), and a 28-byte sockaddr_in6 for any other IPv6 peer; *length receives 16 or 28.
 * An IPv6 peer needs a stated *length of at least 28: 0 (whose buffer holds only the 16 bytes
 * this option once promised) or 1 to 27 gives -1 (logged) with nothing written.  So a host
 * that passes sizeof(struct sockaddr_storage) reads every peer; one that passes 16 or 0 keeps
 * reading its IPv4 peers as before and is refused for IPv6 ones. */

/* File responses and Date.  Level 0 options are set from any thread before http_server_run, or
 * on the loop thread while it runs; they apply to responses started afterwards.  Level 1
 * options are set on the loop thread.  Texts are copied: value points to `length` bytes, or to
 * a NUL-terminated text when length is negative.  Every default keeps the heads as they were. */
/* Level 0: media types by file-name extension for http_file_send_start, as lines "ext type"
 * ("svg image/svg+xml\n"; extension compared without case, the last dot of the file name).
 * A null value installs the built-in table (html, css, js/mjs, json, txt, md, csv, xml, svg,
 * png, jpg/jpeg, gif, webp, avif, ico, pdf, wasm, mp3, mp4, webm, ogg, wav, woff/woff2, zip,
 * gz; text types with "; charset=utf-8"); an empty text removes the table.  Default: none
 * (every file is "application/octet-stream", as is any extension the table lacks).  A table
 * with a malformed line is refused (-1, nothing changed).  Get: the number of entries (uint32). */
#define HTTP_OPT_MIME_TYPES 32
/* Level 0, uint32 0/1, default 0: file responses carry Last-Modified, a strong ETag (inode,
 * size, modification time of the open file) and "Accept-Ranges: bytes"; a GET or HEAD whose
 * If-None-Match names the ETag (or is "*"), or without If-None-Match whose If-Modified-Since
 * (IMF-fixdate) is not older than the file, gets "304 Not Modified" with the validators, no
 * body and no Content-Length.  Range is read strictly: one "bytes=" range (first-last, first-,
 * -suffix: the last N bytes, the whole file as 206 when N is at least its size; "bytes=0-0" is
 * one byte); a list of ranges, another unit, a range past the end or "bytes=-0" gets the whole
 * file (200), and so does a Range whose If-Range does not match the file. */
#define HTTP_OPT_FILE_VALIDATORS 33
/* Level 0, uint32 0/1, default 0: every response carries "Date: <IMF-fixdate>" behind its status
 * line, formatted once per second per server. */
#define HTTP_OPT_DATE 34
/* Level 1: the media type of the next file response on this connection (overrides the table),
 * e.g. "text/html; charset=utf-8"; used once by the next http_file_send_start, then cleared.
 * Null clears it.  Get: *length receives its length (0: none), value the text when it fits. */
#define HTTP_OPT_NEXT_FILE_CONTENT_TYPE 32
/* Level 1: extra header lines for the next file response on this connection, separated by LF
 * or CRLF ("Cache-Control: no-cache\r\nContent-Disposition: attachment"); each must be
 * "Name: value" without control characters, else -1 and nothing changes.  Used once by the
 * next http_file_send_start (also on its 304), then cleared.  Null clears them.  Get: as 32. */
#define HTTP_OPT_NEXT_FILE_HEADERS 33
/* Level 0 limits for slow and idle peers: uint32 values (length 4) in milliseconds or counts,
 * 0 = off (the default, no limit).  Set from any thread before http_server_run, or on the loop
 * thread; each applies to connections accepted after it is set.  Readable with http_get_opt.
 * A connection a time-out ends is closed without an answer and the close is logged at level 1. */
/* 16: time from accept (on HTTPS: from the end of the handshake) or from the end of the previous
 * response until a request head is complete.  On a kept-alive connection it runs alongside the
 * keep-alive idle time-out (HTTP_OPT_KEEPALIVE_MS), both from the end of the response: the idle
 * time-out still ends a connection that sends nothing, this one also ends one whose head stays
 * unfinished; whichever expires first closes it.  A pipelined head counts from that response end.
 * Neither runs on a connection whose request changed protocol (Upgrade, CONNECT): both stop with
 * its head and start no more on that connection. */
#define HTTP_OPT_HEAD_TIMEOUT_MS 16
/* 17: time allowed for the TLS handshake of an HTTPS connection (ignored by plain servers). */
#define HTTP_OPT_HANDSHAKE_TIMEOUT_MS 17
/* 18: longest wait for the next body bytes while the host receives a body (after
 * http_start_recv_buf); on expiry on_recv_end hears status 0, as for a peer that vanished
 * mid-body, and the connection is closed.  On a tunnel (from its 101, or from the start of its
 * reception) the longest time that nothing is carried either way: no bytes read, no piece
 * handed over and no write under way; on expiry the connection is closed ("tunnel time-out"
 * logged at level 1) and on_recv_end hears 0. */
#define HTTP_OPT_BODY_TIMEOUT_MS 18
/* 19: longest time a response write may make no progress (a peer that stopped reading); the
 * connection is closed and on_response_end hears 1.  Noticed up to a quarter of it late.  It
 * also watches the writes of a tunnel. */
#define HTTP_OPT_SEND_TIMEOUT_MS 19
/* 20: most connections per server, accepted ones and those in their TLS handshake.  A connection
 * that arrives at the cap takes the place of the one that has waited longest without a request in
 * progress, which is closed without an answer: a connection lingering after the answer to a
 * refused head first, then, by the time it became idle, one between requests (since the end of
 * its last response), one that has not finished its first head (since its accept), or one in its
 * TLS handshake (since its accept).  A request is in progress from the end of its head until its
 * response is out (or, the host never answering, for good).  Only when every place holds a
 * request in progress is the newcomer accepted and closed at once (not counted in
 * HTTP_OPT_CLIENT_COUNT), so that a flood cannot use up the process's descriptors.  Refusals and
 * evictions are logged at level 1, at most one line per second: "client cap N: R refused, E
 * evicted in the last second". */
#define HTTP_OPT_MAX_CLIENTS 20
/* 21: most bytes of a request head, below the parser's own 80 KiB (0 keeps 80 KiB); a longer
 * head, finished or not, closes the connection like a malformed one (logged at level 0; answered
 * 431 with HTTP_OPT_ERROR_RESPONSES). */
#define HTTP_OPT_MAX_HEAD_BYTES 21
/* 22: answers to refused heads, uint32, default 0: a head the library refuses is closed without
 * an answer.  Non-zero: it is answered first, once the responses to the requests pipelined before
 * it are out, in order: "400 Bad Request" (malformed, framing that could be read two ways, Host
 * missing, repeated or invalid), "431 Request Header Fields Too Large" (a head longer than
 * HTTP_OPT_MAX_HEAD_BYTES or the parser's 80 KiB), "501 Not Implemented" (a last transfer coding
 * other than chunked, or a method the request record has no number for), "414 URI Too Long" (a
 * target longer than 8192 bytes, or than HTTP_OPT_MAX_HEAD_BYTES when that is smaller; with the
 * option off only the head cap bounds a target) or "505 HTTP Version Not Supported" (a version
 * other than HTTP/1.x).  The answer is "HTTP/1.1 <status> <reason>", the Date line with
 * HTTP_OPT_DATE, "Content-Length: 0", "Connection: close", and no body.  Then nothing more is
 * parsed; the write side is shut down and what the peer still sends is read and dropped until it
 * closes, 64 KiB came or 2 s passed, and the connection closes (so that the peer's system does
 * not reset it before the answer is read).  Heads the host's request handler refuses, time-outs,
 * and bytes after a message that ended the connection are still closed without an answer.  Read
 * when a head is refused (and, for the 414 cap, while its target arrives). */
#define HTTP_OPT_ERROR_RESPONSES 22
/* Level 0, uint32 bits, default 0 (HTTP/1.x only, as always); set before http_server_run (set on
 * the loop thread, it applies to the connections accepted and the TLS handshakes begun after).
 * 1: an HTTPS server offers "h2" before "http/1.1" in ALPN; 2: a plain server takes HTTP/2 with
 * prior knowledge (a connection whose first bytes are the client preface).  4 (Upgrade: h2c) and
 * any other bit are refused (-1, logged, nothing changed); so is any bit in a build without
 * HTTP/2.  On an HTTP/2 connection every stream is a request of this interface: its own id,
 * http_major 2 and http_minor 0, url from :path, host from :authority, the other fields as
 * captured from the stream's header fields, raw_headers "name:value\r\n" (names in lower case,
 * as received; cookie fields joined into one line with "; ", host left out when :authority
 * came), content_length from a content-length field (0 otherwise, as for a chunked body),
 * client the stream's own record.  Its level 1 options start as the connection's
 * when the stream opens, and those set through it go to the connection too, so every stream
 * opened later has them: HTTP_OPT_FILE_CHUNK_SIZE, HTTP_OPT_PROGRESS_INTERVAL_MS,
 * HTTP_OPT_PROGRESS_CB and HTTP_OPT_OPTION5_PTR apply to the stream's own response as well;
 * HTTP_OPT_KEEPALIVE_MS is the connection's idle time only (below; a get through a stream reads
 * the connection's), the stream ending with its response whatever it says; HTTP_OPT_PEER_ADDR
 * and the socket buffers are the connection's; HTTP_OPT_NEXT_FILE_CONTENT_TYPE and
 * HTTP_OPT_NEXT_FILE_HEADERS stay the stream's (its next file response).  A stream whose
 * connection has closed keeps what is set through it to itself.  Answers go
 * through the same calls: pieces become DATA frames and on_continue_write asks for the next once
 * the piece is with the connection and flow control takes more; a body of unknown length ends
 * with the empty piece (END_STREAM); file responses are sent as DATA (never from the file
 * itself).  Connection, Keep-Alive, Transfer-Encoding and Upgrade lines a host adds are dropped;
 * a 101 is refused like a head that does not fit (on_response_end -1 with the request, which the
 * host may answer again).  The request body comes through http_start_recv_buf, and the window is
 * given back to the peer as on_recv_data takes it (256 KiB per stream, 1 MiB per connection):
 * a host that stops reading stops the peer.  HTTP_OPT_MAX_HEAD_BYTES is sent as
 * SETTINGS_MAX_HEADER_LIST_SIZE and refuses (resets) a stream whose head is longer.  The
 * connection lives while streams are open, whatever the keep-alive time-out; without streams it
 * closes with GOAWAY after HTTP_OPT_KEEPALIVE_MS (as last set, through any of its streams)
 * when that is positive, else after
 * HTTP_OPT_HEAD_TIMEOUT_MS when set, else after 30 s.  http_server_stop closes every connection
 * at once, with GOAWAY NO_ERROR first (over TLS too) unless a write (or TLS step) of the
 * connection is still under way; streams in flight are cut, not finished: their end callbacks hear the cut.
 * HTTP_OPT_CLIENT_COUNT counts connections, not streams.  HTTP_OPT_HEAD_TIMEOUT_MS also bounds
 * a stream's HEADERS from their first frame to END_HEADERS: nothing else may come on the
 * connection meanwhile, so on expiry the connection ends (GOAWAY NO_ERROR, one log line).
 * HTTP_OPT_BODY_TIMEOUT_MS and HTTP_OPT_SEND_TIMEOUT_MS watch each stream (a peer that never
 * opens its window stalls the stream's send); on expiry the stream is reset (RST_STREAM CANCEL)
 * and its end callbacks hear what they hear of a closed connection.  HTTP_OPT_SEND_TIMEOUT_MS
 * also watches the connection's own write (frames collected up to about 64 KiB): a peer that
 * does not take it whole within the time-out is closed.
 * Defences, per connection, each ending it with GOAWAY ENHANCE_YOUR_CALM and a log line (a
 * GOAWAY of ours that the peer does not read closes the connection after 2 s at most): more than
 * 200 streams (or twice the stream cap when that is more) reset by the peer before the host
 * answered them within one second (a late answer to such a request is refused as for any gone
 * request: its end callback, when it has one, is told once); more than 1000
 * frames without content within one second (PING, SETTINGS, PRIORITY, DATA with neither payload
 * nor END_STREAM); more than 100 PING and SETTINGS ACKs queued for a peer that does not read
 * them; a header block beyond twice the head cap (HTTP_OPT_MAX_HEAD_BYTES, at most 80 KiB) of
 * coded bytes, or in more CONTINUATION frames than nghttp2 takes (8 with Debian's 1.52), is cut
 * there and never kept: a head beyond the cap alone only resets its stream (REFUSED_STREAM).
 * The HPACK table of the requests' fields is nghttp2's default, 4096 bytes. */
#define HTTP_OPT_HTTP2 23
/* Level 0, uint32, set before http_server_run (later: -1, logged); default 0.  0 and 1: one
 * loop, as always.  N > 1: http_server_run runs loop 0 on the calling thread and starts N - 1
 * loop threads of its own (fewer, logged, when the system refuses one).  Only loop 0 listens
 * (no other process or server can join the port); it hands the accepted connections round-robin
 * to the loops, and each connection lives on one loop, whose thread runs all of its callbacks.
 * So on_request and the other callbacks may run on N threads at once: a host that sets this
 * must make them thread-safe.  Request ids stay unique per server; an answering call made
 * anywhere but the request's own loop thread (another loop's thread included) is queued to
 * that loop as from any other thread.  http_async_call runs fn on loop 0.  http_server_stop
 * stops every loop; http_server_run returns once all have ended and their threads are joined.
 * HTTP_OPT_CLIENT_COUNT sums the loops.  Level 0 options set before the run apply to every
 * loop; set on a loop thread, they apply to that loop at once and to the others from their
 * next turn (so from the next accept).  HTTP_OPT_MAX_CLIENTS applies per loop: each admits
 * max_clients / N rounded up.  Open-file cache, buffer pools and TLS buffers are per loop; the
 * thread pool is shared.  Windows too: there a connection on another loop than loop 0 is driven
 * through events instead of loop 0's completion port. */
#define HTTP_OPT_LOOPS 24
/* Level 0, uint32: most streams open at once on one HTTP/2 connection (SETTINGS_MAX_CONCURRENT_
 * STREAMS), 0 = 100 (the default).  Applies to connections accepted after it is set. */
#define HTTP_OPT_HTTP2_MAX_STREAMS 25

typedef struct cert_pem {
  const char* pem;
  int32_t len;
} cert_pem;

/* Callbacks run on the loop thread.  What their results do: */
/* A request whose head is complete.  0 takes it (answer it now or later, from any thread);
 * non-zero refuses it: the connection is closed without an answer and the id is forgotten. */
typedef int (*http_request_cb)(http_request*);
typedef void (*http_log_hook)(int32_t level, const char* msg);
/* One body piece, lent for the call.  0 asks for more; non-zero refuses the rest of the body:
 * no further piece comes, on_recv_end hears HTTP_RECV_END_REFUSED (right after this call), the
 * request stays the host's to answer (413, for example, also from within this callback), and
 * the connection closes after that answer ("Connection: close"). */
typedef int (*http_recv_data_cb)(http_request*, uv_buf_t* piece);
/* The end of a body reception, called once for every http_start_recv_buf that returned 0.
 * status 0: the body is complete when body_received has reached content_length (a request
 * without a body: 0 of 0; a chunked body: at its last chunk), else the peer went,
 * HTTP_OPT_BODY_TIMEOUT_MS expired in the middle of it, or the connection was closed on this
 * side (http_stop_response, a response that closes before the body is in, the server's stop;
 * no answer can follow then).  1: the body did not parse.  -1: the
 * request was unknown, or its connection went before its end could be told (a placeholder
 * request with id 0 and the call's user_data).  HTTP_RECV_END_REFUSED: on_recv_data refused the
 * body.  Other values: the body could not be read on, or reading could not start (the
 * transport's code).  Non-zero result: the library answers the request itself, 200 "OK" after
 * status 0 with a complete body, else 500 "Server Internal error" (nothing after -1, nor when
 * reading could not start: the library has answered 500 then). */
typedef int32_t (*http_recv_end_cb)(http_request*, int32_t status);
/* Send progress of a response (HTTP_OPT_PROGRESS_CB): pos where the body stands (framing bytes
 * not counted), end where it stands once complete; end is 0 while the length is unknown, until
 * the empty piece that ends such a body makes it known.  The result is ignored. */
typedef int (*http_send_progress_cb)(http_request*, uint64_t pos, uint64_t end, uint32_t bytes_per_sec);
/* Asks for the next body piece (http_continue_write_buf).  The result is ignored. */
typedef int (*http_continue_write_cb)(http_request*);
/* The end of a response: 0 all sent, 1 cut after the head began, -1 nothing was written.  The
 * result is ignored. */
typedef int (*http_response_end_cb)(http_request*, int result);
typedef void (*http_async_fn)(void* arg);

/* on_recv_end's status after on_recv_data refused the rest of the body. */
#define HTTP_RECV_END_REFUSED (-2)

/* One request, read by the host directly.  Valid on the loop thread while the request lives; a
 * pointer handed to a callback is valid only during that call. */
struct http_request {
  int32_t id;           /* request id: per server, from 1, wrapping to 1 */
  int32_t state;        /* REQ_*; the library's; do not write */
  uint32_t method;      /* 0 DELETE, 1 GET, 2 HEAD, 3 POST, 4 PUT, ... 24 PATCH, 25 PURGE */
  uint16_t http_major;
  uint16_t http_minor;
  char* url;            /* request target as sent */
  uint8_t connection;   /* 1 "Keep-Alive", 2 "Close" (exact values), else 0 */
  uint64_t content_length; /* from Content-Length; 0 when none (also for chunked bodies) */
  char* content_type;
  char* host;
  char* referer;
  char* cookie;
  int64_t range_start;  /* -1: no Range header */
  int64_t range_end;    /* -1: open end; 0 while there is no Range header */
  http_recv_data_cb on_recv_data; /* set by http_start_recv_buf: the library's; do not write */
  http_recv_end_cb on_recv_end;   /* likewise */
  http_client* client;  /* the connection, the object of level 1 options: the library's; do
                           not write */
  int32_t header_index; /* the parser's place in the head: the library's; do not write */
  uint64_t body_received; /* body bytes handed to on_recv_data; the library's; do not write */
  http_response* response; /* the attached response: the library's; do not write */
  void* user_data;
  char* raw_headers;    /* "Name:value\r\n" per header line, NUL-terminated; null when none;
                           the library's; do not write */
  int32_t raw_headers_len; /* the library's; do not write */
  int32_t raw_headers_cap; /* room of raw_headers: the library's; do not write */
};

/* One response, filled by the host and handed to http_start_write_response, which takes it over
 * when it returns 0.  The texts it points to stay the host's and must live until the head has
 * been formatted.  A null reason writes an empty reason phrase ("HTTP/1.1 200 \r\n"). */
struct http_response {
  int16_t http_major;
  int16_t http_minor;
  int32_t status_code;
  const char* reason;
  uint8_t connection;        /* 0 none, 1 "Connection: keep-alive", 2 "Connection: close" */
  const char* content_type;  /* null: no Content-Type line */
  int64_t content_length;    /* negative: unknown, never written (see http_start_write_response) */
  int64_t range_start;
  int64_t range_end;
  int64_t range_total;       /* 0 when the body is not partial */
  http_continue_write_cb on_continue_write;
  http_response_end_cb on_response_end;
  int64_t sent_pos;          /* body position reached: the library's; do not write */
  void* file_send;           /* the file sender of a file response: the library's; do not write */
  http_request* request;     /* set when the write starts: the library's; do not write */
  int32_t request_id;
  const char** extra_headers; /* null-terminated array of lines, or null */
  uv_buf_t head_buf;          /* head buffer; from the C heap when the host sets it (before the
                                 start only); from the start on the library's; do not write */
};

/* Creates a plain HTTP server listening on the first port of [first_port, last_port] where bind
 * and listen succeed (a reversed range tries first_port only); *out_port receives it.  The
 * address is dotted IPv4 text ("127.0.0.1", "0.0.0.0") or an IPv6 literal without brackets
 * ("::1"; "fe80::1%eth0" names the interface of a link-local address; an unknown interface
 * name counts as none).  "::" takes IPv4 peers too (IPV6_V6ONLY off) where the system allows
 * it; a system without IPv6 refuses an IPv6 address.  Any other text: null, no port tried.  Any
 * thread.  Null on failure (logged; an IPv6 address in brackets there, "addr=[::1]:8080"), also
 * for a null address or out_port (*out_port is then left as it was). */
PORTICO_API http_server* http_server_init(const char* address, uint16_t first_port, uint16_t last_port,
                                          int32_t backlog, uint16_t* out_port);
/* Same over TLS with one PEM certificate and its PEM key (read during the call only), on an
 * IPv4 or IPv6 address as above.  Any thread.  Null on failure; at once and without a message
 * for a null or empty address, a null out_port, a null text or a length that is not positive. */
PORTICO_API http_server* https_server_init(const char* address, uint16_t first_port, uint16_t last_port,
                                           int32_t backlog, const char* cert_pem, int32_t cert_len,
                                           const char* key_pem, int32_t key_len, uint16_t* out_port);
/* Same with a certificate chain, leaf first, extra certificates in wire order, on any address of
 * http_server_init.  Null on failure; at once, as above, also for null certs, cert_count <= 0
 * or an entry without a positive len. */
PORTICO_API http_server* https_server_init_cert_chain(const char* address, uint16_t first_port,
                                                      uint16_t last_port, int32_t backlog,
                                                      const cert_pem* certs, int32_t cert_count,
                                                      const char* key_pem, int32_t key_len,
                                                      uint16_t* out_port);
/* Runs the server's loop on the calling thread, which becomes its loop thread, until the server
 * is stopped; then frees the server (the pointer is dead) and returns the first run's result.
 * With HTTP_OPT_LOOPS N > 1 this thread runs loop 0 and the call starts N - 1 more, and returns
 * once every loop has ended and its thread is joined. */
PORTICO_API int32_t http_server_run(http_server* server, http_request_cb on_request);
/* Stops the server from any thread (queued when called off the loop thread), every loop of it.
 * Null is ignored. */
PORTICO_API void http_server_stop(http_server* server);
/* Queues fn(arg) to run on the loop thread (loop 0's with several loops) in a later turn, first
 * in first out.  Any thread.
 * 0 when queued; -1 for a null server or fn (logged) or a server that http_server_stop was
 * called for (also before http_server_run, or while its stop waits): fn then never runs.  Calls
 * queued before the stop still run.  arg stays the caller's. */
PORTICO_API int32_t http_async_call(http_server* server, http_async_fn fn, void* arg);

/* Logs a printf-style message when level <= the threshold (initially 3).  Any thread.  A null
 * fmt logs nothing. */
PORTICO_API void http_log_internal(int32_t level, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
/* Sets the process-wide log threshold; set it before servers exist. */
PORTICO_API void http_log_level(int32_t level);
/* Installs a hook that receives each message (at most 1023 bytes, no line end); null returns
 * output to standard output.  The hook may be called from several threads at once. */
PORTICO_API void http_hook_log(http_log_hook hook);

/* Reads an option of a server (level 0) or a client (level 1).  Loop thread only.  0 on
 * success, -1 for an unknown level or option, a null obj, a null value or length where a value
 * is written, or a length too small for it (logged; nothing written); see the option table for
 * the exceptions (level 1 option 3 returns the value). */
PORTICO_API int32_t http_get_opt(int32_t level, void* obj, int32_t option, void* value, int32_t* length);
/* Sets a client option (level 1, loop thread only) or a server option of the tables above
 * (level 0; the file-response options also take level 1, see each).  0 on success, -1 when
 * unsupported, for a null obj, a null value of a fixed-size option or a length too small for it
 * (logged; nothing read or changed). */
PORTICO_API int32_t http_set_opt(int32_t level, void* obj, int32_t option, void* value, int32_t length);

/* Feeds received bytes to the client's request parser.  Loop thread.  0 when all bytes were
 * consumed (len 0: nothing to do), 1 on a parse error or a refused request, -1 for a null
 * client, a negative len or null data with len > 0 (logged; nothing changed). */
PORTICO_API int32_t http_request_parse(const char* data, int32_t len, http_client* client);
/* Starts receiving the body of a taken request: on_data gets each piece (lent for the call),
 * on_end the end status (see http_recv_end_cb); a non-zero return from on_end makes the library
 * answer (200 or 500).  An HTTP/1.1 request with "Expect: 100-continue" whose body has not begun
 * to arrive gets "HTTP/1.1 100 Continue" first.  Any thread.  0: on_end is called exactly once,
 * on the loop thread and never inside this call, also for a request without a body (status 0
 * on a later turn) and for a body that was complete before the call.  -1 (logged): a null
 * server, reception already started for the request, no memory, or, off the loop thread, a
 * server that is stopping; nothing changed and on_end is not called.  One exception: on the
 * loop thread, an unknown request gets -1 and on_end(placeholder with id 0, -1).
 * A request that asks to change protocol ("Upgrade" with "Connection: upgrade", or CONNECT) and
 * has no body of its own is a tunnel's: nothing after its head is parsed as HTTP.  Its reception
 * hands on_data every byte the peer sends after the head, as it comes (the bytes that arrived with
 * the head first, kept until reception starts), and may begin before or with the 101 answer:
 * bytes are read and delivered from the start, whether the 101 is out or not.  on_end is called
 * once, when the tunnel ends: status 0 when the peer closed (a half-close ends the tunnel too),
 * the tunnel closed from this side or a time-out ended it; HTTP_RECV_END_REFUSED after on_data
 * refused a piece (nothing more is read; the tunnel may still write).  Without reception nothing
 * is read, so the peer's close goes unnoticed.  Answered with anything but the switch, such a
 * request (and one with a body, which is served as an ordinary request) closes its connection
 * after the answer ("Connection: close"): the peer may already speak the other protocol. */
PORTICO_API int32_t http_start_recv_buf(http_server* server, int32_t request_id, http_recv_data_cb on_data,
                                        http_recv_end_cb on_end, void* user_data);
/* Allocates a zero-filled response for the request id (the server is not used and may be null).
 * Any thread; the caller owns it until http_start_write_response takes it.  Null when no memory. */
PORTICO_API http_response* http_create_response(http_server* server, int32_t request_id);
/* Formats the response head into head (base, capacity).  Any thread.  The head's length, or -1
 * when it does not fit, for a null argument, or for a record the head cannot carry: a status
 * outside 100-999, CR or LF in the reason or content type, an extra line that is empty or holds
 * CR or LF other than one final CR LF (nothing is written then).  A negative content_length (a
 * length unknown) writes no Content-Length line and nothing in its place: the framing of such a
 * body depends on the request, and http_start_write_response adds it. */
PORTICO_API int http_response_make(uv_buf_t* head, const http_response* response);
/* Starts writing a response: the head goes out once the call has returned, then on_continue_write
 * asks for each piece.  Any thread.  Never inside the call: no callback of the response runs
 * before it has returned.  Called on the loop thread from a callback of the request's connection
 * (on_request, a body or an end callback, ...), the head is written in the same loop turn once
 * the outermost such callback has returned, so that what the host does later in that callback
 * (options of the connection, http_start_recv_buf and its 100 Continue, which goes first) still
 * applies to it; several starts made there run in the order of the calls.  From anywhere else
 * (another thread, http_async_call, a timer of the host's) it goes out on a later loop turn.  -1 (logged; no callback; the record stays the caller's) for a
 * null server or response, a record http_response_make would refuse for its texts or status, or
 * when the start cannot be queued (no memory, server stopping).  0: the library owns the record,
 * and on_response_end hears 0 or 1 when the record is released, or -1 when the start is refused
 * on the loop (unknown request: placeholder; already answered or an earlier response still being
 * written: placeholder; head too long for its buffer: the request); after -1 the record is the
 * caller's again, and the library frees it itself when on_response_end is null.
 * A length unknown (content_length negative, -1 the usual) is never written, and the empty piece
 * ends the body.  To an HTTP/1.1 request the head says "Transfer-Encoding: chunked", each piece
 * goes out as one chunk and the empty piece as the last chunk ("0\r\n\r\n"); the connection then
 * serves the next request as after any response.  To an HTTP/1.0 request the head says no length
 * and "Connection: close", the pieces go out as they are, and the connection closes after the
 * empty piece.  A record with a Transfer-Encoding line of its own among its extra lines is coded
 * by the host: its pieces go out as they are, without a second framing, and the connection closes
 * after the empty piece ("Connection: close": the library cannot tell where the host's coding
 * ends).  HEAD gets the head only (on HTTP/1.1 with the coding line, as GET would), 1xx, 204 and
 * 304 no body and no length line; no piece is asked for then.  on_response_end hears 0 when the
 * ending piece was written (last chunk out, or the close that ends the body under way), 1 when
 * the connection failed first.
 * Tunnels: a 101 for a request that asked to change protocol (Upgrade with "Connection: upgrade")
 * and a 2xx to CONNECT go out as given: the host brings the Upgrade and Connection lines as extra
 * lines; no length line, no coding, no connection line of the library's.  From then on the
 * connection carries raw bytes: each piece is written as it is, and the empty piece closes the
 * tunnel (on_response_end 0 on a later turn, then the connection closes; 1 when it failed first).
 * The request lives until then, so that http_start_recv_buf and http_continue_write_buf find it
 * by its id.  A 101 to a request that asked for no upgrade is an ordinary head-only response (no
 * length line, nothing after it carried), after which the connection serves the next request. */
PORTICO_API int32_t http_start_write_response(http_server* server, int32_t request_id, http_response* response,
                                              http_continue_write_cb on_continue_write,
                                              http_response_end_cb on_response_end, void* user_data);
/* Hands the next body piece (the host's memory, kept until the next on_continue_write or
 * on_response_end).  Any thread.  On the loop thread -1 (logged, nothing changed) for a null
 * server or piece, an unknown request, a request whose response has not started, a piece while
 * the previous one is being written, an empty piece for a known length (its last byte ends the
 * body; the surplus of a longer piece is dropped), a piece after the empty piece that ended a
 * body of unknown length or a tunnel, no memory; else 0: the piece is taken (a write the
 * transport refuses closes the connection and on_response_end hears 1).  The empty piece (len 0)
 * ends a body of unknown length and closes a tunnel (see http_start_write_response).
 * on_response_end never runs inside this call, also when the piece ends the response or the
 * connection has failed: it follows on a later turn.  Off the loop thread 0 when queued (a refusal
 * on the loop is then only logged), -1 when it could not be queued. */
PORTICO_API int32_t http_continue_write_buf(http_server* server, int32_t request_id, uv_buf_t* piece);
/* Answers with a file (200, or 206 for a Range; 304 with HTTP_OPT_FILE_VALIDATORS), typed
 * "application/octet-stream" unless HTTP_OPT_MIME_TYPES or HTTP_OPT_NEXT_FILE_CONTENT_TYPE say
 * otherwise.  Its head goes out when http_start_write_response's would.  Open descriptors of
 * recently sent files are kept for the next response of the same path; the path is checked
 * against the kept descriptor (same file, by device and inode) at most once per loop pass, and
 * the check is shared by the responses of that pass: a file replaced or removed is never served
 * after the pass in which it changed.  The bytes of a small file (up to 16 KiB) may be kept with
 * its descriptor (at most 512 KiB per loop) and sent from memory under the same check, as long as
 * that check finds the file as it was when they were read: same size, modification and change
 * times to the nanosecond, inode and device.  A file changed recently enough that a rewrite could
 * keep its times (within 100 ms; 2 s where times are whole seconds) is always read, so a file
 * rewritten in place or truncated is never sent from old bytes after the pass in which it changed
 * either.  Without validators the request's range fields decide (a start past the end gets
 * the whole file as 200), except that "bytes=-N" sends the last N bytes (the whole file as 206
 * when N is at least its size) and "bytes=-0" the whole file as 200, as with validators.  Only
 * a regular file is sent.  Any thread.
 * Either the call returns 0 and on_response_end is called exactly once, later, on the loop
 * thread: 0 (all sent) or 1 (cut short) when the response ended, or -1 when nothing was
 * written: the path names no regular file (missing, a directory, a device, a FIFO; the open
 * never waits), or a start queued from another thread failed.  Given the request itself (its
 * client set), -1 leaves the connection open and the request the host's to answer, also from
 * inside the callback (e.g. http_response_status with 404); a placeholder request (client
 * null, id and user_data set) stands for a request that has gone or was answered already.
 * Or the call returns -1 and no end callback follows, nothing changed: a null server or path,
 * a request already answered, a connection that is closing, no memory.  The one exception: on
 * the loop thread, an id that names no request gets -1 and on_response_end with a placeholder
 * request and -1 at once. */
PORTICO_API int32_t http_file_send_start(http_server* server, int32_t request_id, const char* path,
                                         http_response_end_cb on_response_end, void* user_data);
/* Answers with a head-only status response (Content-Length 0; none for 1xx, 204 and 304).  A
 * 101 for a request that asked for an upgrade, or a 2xx to CONNECT, opens a tunnel as with
 * http_start_write_response (no length line; on_continue_write asks for its pieces).  Any
 * thread; the head goes out when http_start_write_response's would (from a callback of the
 * request's connection: in the same turn, once the outermost one has returned).  -1 (logged, no callback, nothing sent) for a null server, a status outside 100-999, a
 * reason with CR or LF, or when the answer cannot be queued; a null reason is an empty reason
 * phrase.  On the loop thread an unknown request gets -1 and on_response_end a placeholder and -1.
 * Otherwise 0, and on_response_end hears the outcome once (called from another thread, an
 * unknown request is told there: a placeholder and -1). */
PORTICO_API int32_t http_response_status(http_server* server, int32_t request_id, int32_t status_code,
                                         const char* reason, http_continue_write_cb on_continue_write,
                                         http_response_end_cb on_response_end, void* user_data);
/* http_response_status with 400 "Bad Request". */
PORTICO_API int32_t http_response_refuse(http_server* server, int32_t request_id,
                                         http_continue_write_cb on_continue_write,
                                         http_response_end_cb on_response_end, void* user_data);
/* Stops a request by closing its connection, on the loop thread (on HTTP/2: by resetting its
 * stream with RST_STREAM CANCEL; the connection's other streams go on).  Any thread.  0 when queued (the
 * close then reaches the end callbacks of the request's response and body, if any; an id that
 * names no live request changes nothing); -1 (logged) for a null server or when it could not be
 * queued. */
PORTICO_API int32_t http_stop_response(http_server* server, int32_t request_id);

/* ---- Helpers ------------------------------------------------------------------------------
 * What hosts otherwise write by hand, as macros and functions inlined into the host: nothing here
 * is exported or needs a library of its own, and it compiles as C89 and C++. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define PORTICO_INLINE inline
#elif defined(__GNUC__)
#define PORTICO_INLINE __inline__
#elif defined(_MSC_VER)
#define PORTICO_INLINE __inline
#else
#define PORTICO_INLINE
#endif

/* Fills a uv_buf_t by field name.  Its fields are {base, len} on POSIX and {len, base} on
 * Windows, so a braced initialiser is right on one system only, and uv_buf_init is libuv's own
 * (portico.dll does not export it). */
#define HTTP_BUF_SET(buf, data, size) ((buf).base = (char*)(data), (buf).len = (size))
/* A uv_buf_t over size bytes at data; the bytes stay the caller's. */
static PORTICO_INLINE uv_buf_t http_buf(const void* data, size_t size) {
  uv_buf_t buf;
  HTTP_BUF_SET(buf, data, size);
  return buf;
}

/* Method numbers of http_request.method.  The HTTP_METHOD_ prefix keeps them apart from the
 * parser's own HTTP_GET..., which number differently from BIND on. */
#define HTTP_METHOD_DELETE 0
#define HTTP_METHOD_GET 1
#define HTTP_METHOD_HEAD 2
#define HTTP_METHOD_POST 3
#define HTTP_METHOD_PUT 4
#define HTTP_METHOD_CONNECT 5
#define HTTP_METHOD_OPTIONS 6
#define HTTP_METHOD_TRACE 7
#define HTTP_METHOD_COPY 8
#define HTTP_METHOD_LOCK 9
#define HTTP_METHOD_MKCOL 10
#define HTTP_METHOD_MOVE 11
#define HTTP_METHOD_PROPFIND 12
#define HTTP_METHOD_PROPPATCH 13
#define HTTP_METHOD_SEARCH 14
#define HTTP_METHOD_UNLOCK 15
#define HTTP_METHOD_REPORT 16
#define HTTP_METHOD_MKACTIVITY 17
#define HTTP_METHOD_CHECKOUT 18
#define HTTP_METHOD_MERGE 19
#define HTTP_METHOD_MSEARCH 20      /* M-SEARCH */
#define HTTP_METHOD_NOTIFY 21
#define HTTP_METHOD_SUBSCRIBE 22
#define HTTP_METHOD_UNSUBSCRIBE 23
#define HTTP_METHOD_PATCH 24
#define HTTP_METHOD_PURGE 25
#define HTTP_METHOD_COUNT 26        /* the numbers above are 0 to HTTP_METHOD_COUNT - 1 */

/* The method's name as sent ("GET", "M-SEARCH"), or null for a number that names none. */
static PORTICO_INLINE const char* http_method_name(uint32_t method) {
  static const char* const names[HTTP_METHOD_COUNT] = {
      "DELETE", "GET", "HEAD", "POST", "PUT", "CONNECT", "OPTIONS", "TRACE", "COPY", "LOCK",
      "MKCOL", "MOVE", "PROPFIND", "PROPPATCH", "SEARCH", "UNLOCK", "REPORT", "MKACTIVITY",
      "CHECKOUT", "MERGE", "M-SEARCH", "NOTIFY", "SUBSCRIBE", "UNSUBSCRIBE", "PATCH", "PURGE"};
  return method < HTTP_METHOD_COUNT ? names[method] : (const char*)0;
}

/* Finds the first header line of the request named `name` (compared without case) in
 * raw_headers and returns its value without the white space around it; *value_len (when not
 * null) receives the value's length.  The value lies inside raw_headers and is not
 * NUL-terminated: it is valid while the request record is (during the callback it was handed
 * to).  Null, with *value_len 0, when no line has that name or request, its raw_headers or name
 * is null.  Lines of the same name are not joined: the first is found. */
static PORTICO_INLINE const char* http_request_header(const http_request* request, const char* name,
                                                      size_t* value_len) {
  const char* line;
  const char* end;
  size_t name_len = 0;
  if (value_len) *value_len = 0;
  if (!request || !request->raw_headers || request->raw_headers_len <= 0 || !name) return (const char*)0;
  while (name[name_len] != '\0') ++name_len;
  line = request->raw_headers;
  end = line + request->raw_headers_len;
  while (line < end) {
    const char* stop = line;   /* the line's LF, or the end */
    const char* colon = (const char*)0;
    size_t i = 0;
    while (stop < end && *stop != '\n') {
      if (!colon && *stop == ':') colon = stop;
      ++stop;
    }
    if (colon && (size_t)(colon - line) == name_len) {
      for (i = 0; i < name_len; ++i) {
        unsigned char a = (unsigned char)line[i];
        unsigned char b = (unsigned char)name[i];
        if (a >= 'A' && a <= 'Z') a = (unsigned char)(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = (unsigned char)(b - 'A' + 'a');
        if (a != b) break;
      }
      if (i == name_len) {
        const char* value = colon + 1;
        const char* value_end = stop;
        while (value_end > value && (value_end[-1] == '\r' || value_end[-1] == ' ' || value_end[-1] == '\t'))
          --value_end;
        while (value < value_end && (*value == ' ' || *value == '\t')) ++value;
        if (value_len) *value_len = (size_t)(value_end - value);
        return value;
      }
    }
    line = stop + 1;
  }
  return (const char*)0;
}

#ifdef __cplusplus
}
#endif

#endif /* PORTICO_H */

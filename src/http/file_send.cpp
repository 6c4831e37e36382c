// File responses: open, size query and the first chunk in one thread-pool job, the 200/206
// decision on the loop, then chunk reads that run ahead of the writer's writes.
//
// Blocking file-system work runs on the loop's thread pool, one request per sender at a time;
// a chunk whose pages are cached is read on the loop thread itself (it cannot block there).  Two
// chunk buffers of the file reader (file_reader.h) take turns: while the writer writes one, the
// next chunk is read into the other, so a piece is usually ready when the writer asks for it.
// The writer asks for the next piece only after the previous write completed.
//
// Ownership: until the writer attaches the response, the sender owns it (linked to the request
// only in the request's `response`, so a second answer is refused); once attached, the request
// owns it and the sender learns the end through file_send_end.  The sender record, its chunk
// buffers and its file go only once the file has been closed.
#include <assert.h>
#include <fcntl.h>
#include <initializer_list>
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "base/call_channel.h"
#include "http/client.h"
#include "http/file_cache.h"
#include "http/file_headers.h"
#include "http/file_reader.h"
#include "http/file_send.h"
#include "http/head_format.h"
#include "http/http_server.h"
#include "http/request.h"
#include "http/response.h"
#include "http/twin.h"
#include "http/writer.h"
#include "platform/platform.h"
#include "platform/platform_file.h"
#include "transport/transport.h"

namespace {

// The sender's life.  It is made opening; the head goes to the writer (handed), which attaches
// the response to its request (sending, and reading while a queued read of the next chunk is
// out).  A close asked for while the opening job or a read is outstanding waits for that
// completion (draining); closing is the file's close, after which the record goes.
enum fs_state : uint8_t {
  FS_OPENING,   // made on the loop: the file is being opened there, nothing is outstanding
  FS_OPEN_JOB,  // the opening job is on the thread pool
  FS_HANDED,    // the head is with the writer; the sender still owns the response
  FS_SENDING,   // the writer attached the response: the request owns it
  FS_READING,   // sending, with a queued read outstanding
  FS_DRAINING,  // closed while the opening job or a read was outstanding: its completion closes
  FS_CLOSING,   // the file's close is outstanding, or nothing is left open: the record goes
};

constexpr uint32_t kDefaultChunk = 65536;
// The largest first read of a body that the transport then sends from the file.
constexpr uint32_t kSendFileFirstRead = kDefaultChunk;
// The largest step the transport sends from the file at once, unless the chunk size is larger.
// No buffer of the library's holds such a step, so the chunk size need not bound it: the kernel
// takes what the socket takes and the step waits for the socket for the rest, which saves a write
// completion and a piece request per chunk.  The bound keeps the body's pages asked about (and
// the send time-out's view of one write) to a sane stretch.
constexpr uint32_t kSendFileStep = 4u << 20;

struct file_send {
  response_owner owner;  // first: the response's file_send points here
  fs_state state;        // changed only through fs_to
  bool told;             // the host's end callback has run
  bool waiting;          // the writer asked for a piece that is not read yet
  bool cached;           // the file is the server's cached descriptor, held until the close
  http_response* response;
  http_response_end_cb on_response_end;
  file_reader reader;  // the file, its chunk buffers and reads
  void* user_data;
  http_server* server;
  int32_t request_id;
  http_request* request;  // valid until the request is released (or the sender closes)

  // The opening job: inputs copied on the loop thread, results read there after the job.
  uv_work_t open_work;
  char* path;
  int64_t want_start;  // the request's range
  int64_t want_end;
  int64_t want_suffix;  // the last N bytes asked for ("bytes=-N"), or -1
  bool want_body;       // the body is sent (not an answer to HEAD)
  uint32_t first_chunk;
  int32_t open_result;
  int32_t stat_result;
  file_facts facts;    // of the open descriptor: its size, and what the validators are made of
  file_query* query;   // conditional headers (validators on), or null
  file_answer answer;  // decided right after the size query

  // Head texts the response points to, owned here: the sender outlives the head's formatting.
  char* content_type;     // null: application/octet-stream
  bool type_from_client;  // content_type is the connection's next-file type, taken over
  char* host_lines;       // the connection's next-file header lines, taken over
  char* extra_text;       // the response's extra lines, each NUL-terminated
  const char** extra;     // into extra_text, null-terminated
};

struct start_record {
  async_call_item call;  // queued inline with the record
  http_server* server;
  int32_t request_id;
  char* path;
  http_response_end_cb on_response_end;
  void* user_data;
};

void _on_file_read(void* sender);
void _on_file_closed(void* sender);
bool start_file_response(file_send* fs);
bool read_cached(file_send* fs, int32_t index, int64_t offset, uint32_t size = 0);
int file_send_continue(http_request* request);
int file_send_end(http_request* request, int result);

constexpr uint32_t bit(fs_state s) { return 1u << s; }

// The states each state may move to.  A completed opening job comes back to opening, where the
// head is handed over or the start fails; only the opening job and a queued read make a close
// wait.
[[maybe_unused]] constexpr uint32_t fs_next(fs_state from) {
  switch (from) {
    case FS_OPENING: return bit(FS_OPEN_JOB) | bit(FS_HANDED) | bit(FS_CLOSING);
    case FS_OPEN_JOB: return bit(FS_OPENING) | bit(FS_DRAINING);
    case FS_HANDED: return bit(FS_SENDING) | bit(FS_CLOSING);
    case FS_SENDING: return bit(FS_READING) | bit(FS_CLOSING);
    case FS_READING: return bit(FS_SENDING) | bit(FS_DRAINING);
    case FS_DRAINING: return bit(FS_CLOSING);
    case FS_CLOSING: return 0;
  }
  return 0;
}

void fs_to(file_send* fs, fs_state next) {
  assert((fs_next(fs->state) & bit(next)) != 0 && "illegal file-sender step");
  fs->state = next;
}

// The writer took the response over: the request owns it from here.
bool attached(const file_send* fs) { return fs->state == FS_SENDING || fs->state == FS_READING; }
// A close was asked for: nothing but the close's own completion moves the sender on.
bool closed(const file_send* fs) { return fs->state == FS_DRAINING || fs->state == FS_CLOSING; }

uint32_t chunk_size_of(http_client* client) {
  return client->file_chunk_size ? client->file_chunk_size : kDefaultChunk;
}

// The one place the outcome of a started file response reaches the host, once.  With `request`
// the request hears `result` itself; null: it is gone (or going, so that nothing the host
// answers from the callback can find it half released), and -1 comes through a placeholder
// with `id` and `user_data`.
void tell_end(http_response_end_cb on_end, bool* told, http_request* request, int32_t id, void* user_data,
              int result) {
  if (*told) return;
  *told = true;
  if (!request) {
    tell_gone(on_end, id, user_data);
    return;
  }
  if (on_end) on_end(request, result);
}

void tell_host(file_send* fs, http_request* request, int result) {
  tell_end(fs->on_response_end, &fs->told, request, request->id, request->user_data, result);
}

void tell_host_gone(file_send* fs, const http_request* request) {
  tell_end(fs->on_response_end, &fs->told, nullptr, request->id, request->user_data, -1);
}

void free_sender(file_send* fs) {
  file_reader_free(&fs->reader);
  free(fs->path);
  file_query_free(fs->query);
  free(fs->content_type);
  free(fs->host_lines);
  free(fs->extra_text);
  free(fs->extra);
  assert(fs->state == FS_CLOSING && "a sender goes only after its close");
  // Still here only while the sender owns it: file_send_end lets go of an attached one.
  free_response(fs->response);
  buf_pool_put(&fs->server->sender_pool, reinterpret_cast<char*>(fs));
}

// A zeroed sender record, from the loop's pool of them when it has one: a record of this size
// is beyond the allocator's per-thread cache, and a file response would otherwise cost a full
// allocation and release.
file_send* new_sender(http_server* server) {
  void* p = server->sender_pool.free_list ? buf_pool_get(&server->sender_pool, sizeof(file_send))
                                          : heap_alloc(sizeof(file_send));
  return p ? static_cast<file_send*>(memset(p, 0, sizeof(file_send))) : nullptr;
}

// The close itself, once nothing of the sender is outstanding.
void close_file(file_send* fs) {
  fs_to(fs, FS_CLOSING);
  if (fs->cached) {
    file_cache_release(fs->server, fs->reader.file);
    fs->reader.file = -1;
  }
  // A file that was fully read was closed by the opening already.
  if (!file_reader_close(&fs->reader)) free_sender(fs);
}

// Closes the sender: at once, or, while the opening job or a read is outstanding, from its
// completion (which finds it draining and calls close_file).  Calls after the first do nothing.
void file_send_close(file_send* fs) {
  // An unattached response leaves its request now, so that nothing reaches it after the sender
  // (an attached one was let go by file_send_end, so fs->response no longer names it).
  if (fs->request && fs->request->response == fs->response) fs->request->response = nullptr;
  fs->request = nullptr;
  if (closed(fs)) return;
  if (fs->state == FS_OPEN_JOB || fs->state == FS_READING) {
    fs_to(fs, FS_DRAINING);
    return;
  }
  close_file(fs);
}

// The response's owner hooks (response_owner): the writer took the response over; the request
// of a response never attached is being released.  attached is the hand-over: from here the
// request owns the response and free_sender leaves it alone.
void file_send_attached(response_owner* owner) {
  file_send* fs = reinterpret_cast<file_send*>(owner);
  assert(fs->state == FS_HANDED && fs->response && fs->response->request && "a response is attached once");
  fs_to(fs, FS_SENDING);
}

void file_send_request_gone(response_owner* owner) {
  file_send* fs = reinterpret_cast<file_send*>(owner);
  if (fs->request) tell_host_gone(fs, fs->request);
  fs->request = nullptr;
  file_send_close(fs);
}

// Failure before anything was written: the request is the host's again before it hears -1 (it
// may answer from inside the callback, a 404 for instance), and the file closes.  The connection
// stays unless `close` says it cannot carry an answer any more; the request then goes with it,
// and the host hears of one that is gone (as it does of one whose connection is going anyway:
// the request itself is handed over only while another call can still find it).
void file_send_fail(file_send* fs, bool close) {
  http_request* request = fs->request;
  http_client* client = request->client;
  client_hold(client);
  if (request->response == fs->response) request->response = nullptr;
  fs->request = nullptr;
  if (close || stream_closing(client))
    tell_host_gone(fs, request);
  else
    tell_host(fs, request, -1);
  file_send_close(fs);  // may free the sender at once (nothing left open)
  if (close) close_client(client);
  client_release(client);
}

void _on_file_closed(void* sender) { free_sender(static_cast<file_send*>(sender)); }

// What the validators need of a size query made on the loop thread.
file_facts facts_of(const struct stat& st) {
  return {static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime), platform_mtime_nsec(st),
          static_cast<uint64_t>(st.st_ino)};
}
// The same of the event library's size query (on the pool).
file_facts facts_of(const uv_stat_t& st) {
  return {static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
          static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_ino)};
}

// The answer for the file's facts, taken where the size query of the open descriptor was made.
void decide_answer(file_send* fs, const file_facts& facts) {
  fs->facts = facts;
  fs->answer = file_answer_decide(fs->query, file_range{fs->want_start, fs->want_end, fs->want_suffix}, facts);
}

// The first chunk's buffer: the chunk size, or the body's length when the whole body fits (a
// small file needs no 64 KiB buffer).
uint32_t first_buffer_size(const file_send* fs, int64_t length) {
  return length > 0 && length < static_cast<int64_t>(fs->first_chunk) ? static_cast<uint32_t>(length)
                                                                      : fs->first_chunk;
}

// Where a file is opened.  The rest of an opening (decide the answer, read the first chunk, keep
// the file or let it go) is the same for all three: open_with.
enum open_place {
  FROM_CACHE,  // the server's cached descriptor, on the loop thread
  ON_LOOP,     // a path, inode and first chunk all in the kernel's caches, on the loop thread
  ON_POOL,     // the opening job on the thread pool, which may block
};

// Lets the descriptor go: back to the server's cache when it is the cache's, else closed where
// the opening runs.
void let_go(file_send* fs, open_place where) {
  if (fs->cached)
    file_cache_release(fs->server, fs->reader.file);
  else if (where == ON_POOL)
    file_reader_close_blocking(&fs->reader);
  else
    platform_close_file(fs->reader.file);
  fs->cached = false;
  fs->reader.file = -1;
}

// The first buffer from the bytes the server's cache keeps of the whole file, when they stand
// for the file as the pass's stat `st` sees it.
bool fill_from_cache(file_send* fs, uv_file fd, const struct stat& st, uint32_t size) {
  uint32_t len = 0;
  const char* bytes = file_cache_bytes(fs->server, fd, st, &len);
  int64_t first = fs->answer.first;
  if (!bytes || first < 0 || first + size > static_cast<int64_t>(len)) return false;
  return file_reader_fill(&fs->reader, 0, first, bytes + first, size);
}

// `fd` is open on a regular file with these facts: decide the answer, read the first chunk where
// the opening runs, then keep the file or let it go.  True when the answer is decided.  False
// (on the loop thread only) when the first chunk is not in the page cache: the descriptor was
// let go and nothing changed but the first buffer's allocation, for the opening job to redo.
bool open_with(file_send* fs, open_place where, uv_file fd, const file_facts& facts, const struct stat* st) {
  decide_answer(fs, facts);
  fs->reader.file = fd;
  int64_t length = fs->answer.length;
  bool keep = false;
  if (fs->want_body && length > 0) {
    uint32_t size = first_buffer_size(fs, length);
    bool read = where == FROM_CACHE && fill_from_cache(fs, fd, *st, size);
    // On the pool a failed read is reported as usual (also the end of the file before the body:
    // it shrank since the size query).
    if (!read)
      read = where == ON_POOL ? file_reader_read_blocking(&fs->reader, fs->answer.first, size)
                              : read_cached(fs, 0, fs->answer.first, size);
    // A whole small file read through the cache's descriptor serves the next responses of the
    // path from memory (while the path's stat finds it unchanged).
    if (read && where == FROM_CACHE && fs->answer.first == 0 && fs->reader.bufs[0].len == fs->facts.size)
      file_cache_keep_bytes(fs->server, fd, *st, fs->reader.bufs[0].base, fs->reader.bufs[0].len);
    if (!read && where != ON_POOL) {
      let_go(fs, where);
      return false;
    }
    keep = read && fs->reader.bufs[0].len < length;
  }
  // A descriptor opened on the loop stays with the server's cache for the next response of
  // this path.
  if (where == ON_LOOP && file_cache_put(fs->server, fs->path, fd, *st)) fs->cached = true;
  // Nothing more will be read: the file need not stay open while the body is written.
  if (!keep) let_go(fs, where);
  return true;
}

// The opening on the loop thread: from the server's cache of descriptors (the path still names
// the cached file, checked by a fresh stat), else a cached open of the path.  A small cached
// file then costs no thread-pool round trip at all.  False leaves the opening to the job (any
// failure, anything not cached, not a regular file, a system without these calls).
bool open_here(file_send* fs) {
  if (!stream_writable(fs->request->client)) return false;
  struct stat st;
  int fd = file_cache_take(fs->server, fs->path, &st);
  if (fd >= 0) {
    fs->cached = true;
    if (open_with(fs, FROM_CACHE, fd, facts_of(st), &st)) return true;
  }
  if (!platform_can_open_cached()) return false;
  fd = platform_open_cached(fs->path, &st);
  return fd >= 0 && open_with(fs, ON_LOOP, fd, facts_of(st), &st);
}

// Thread pool: the blocking steps up to the first chunk, so that a response costs one round trip
// before its head.  Touches only the record's job fields, its descriptor and the first buffer.
void _work_file_open(uv_work_t* work) {
  file_send* fs = static_cast<file_send*>(work->data);
  uv_loop_t* loop = work->loop;
  uv_fs_t req;
  // Without waiting for a writer (a FIFO) or a device: the size query below turns anything but a
  // regular file away, and that must not wait either.
  fs->open_result = uv_fs_open(loop, &req, fs->path, O_RDONLY | UV_FS_O_NONBLOCK, 0, nullptr);
  uv_fs_req_cleanup(&req);
  if (fs->open_result < 0) return;
  uv_file fd = static_cast<uv_file>(fs->open_result);
  fs->stat_result = uv_fs_fstat(loop, &req, fd, nullptr);
  // A directory or a device has a size too, but not one of bytes that can be sent.
  if (fs->stat_result >= 0 && (req.statbuf.st_mode & S_IFMT) != S_IFREG) fs->stat_result = UV_EISDIR;
  file_facts facts = fs->stat_result >= 0 ? facts_of(req.statbuf) : file_facts{};
  uv_fs_req_cleanup(&req);
  if (fs->stat_result >= 0) {
    open_with(fs, ON_POOL, fd, facts, nullptr);
    return;
  }
  fs->reader.file = fd;
  let_go(fs, ON_POOL);
}

void _after_work_file_open(uv_work_t* work, int status) {
  file_send* fs = static_cast<file_send*>(work->data);
  free(fs->path);
  fs->path = nullptr;
  if (status != 0 && fs->open_result >= 0) {
    // The job never ran (cancelled): nothing was opened.
    fs->open_result = status;
  }
  if (fs->state == FS_DRAINING) {
    http_log_internal(3, "open file cb, file closed");
    close_file(fs);
    return;
  }
  fs_to(fs, FS_OPENING);
  if (fs->open_result < 0) {
    file_send_fail(fs, false);
    return;
  }
  if (!stream_writable(fs->request->client)) {
    http_log_internal(3, "client is not writable");
    file_send_fail(fs, true);
    return;
  }
  if (fs->stat_result < 0 || !start_file_response(fs)) file_send_fail(fs, false);
}

// The lines behind the head's own: validators, a Content-Range the head cannot write (a range
// from 0 to 0 reads as "no range" in the record), then the host's lines.  True when nothing is
// needed or all of it was made.
bool build_extra_lines(file_send* fs) {
  char validators[160] = "";
  if (fs->query) {
    char date[32];
    char etag[64];
    format_http_date(fs->facts.mtime_sec, date);
    format_etag(fs->facts, etag);
    snprintf(validators, sizeof validators, "Last-Modified: %s\nETag: %s%s", date, etag,
             fs->answer.status == 304 ? "" : "\nAccept-Ranges: bytes");
  }
  char range[96] = "";
  if (fs->answer.status == 206 && fs->answer.first == 0 && fs->answer.length == 1)
    snprintf(range, sizeof range, "Content-Range: bytes 0-0/%lld", static_cast<long long>(fs->facts.size));
  const char* host = fs->host_lines ? fs->host_lines : "";
  if (!validators[0] && !range[0] && !host[0]) return true;
  size_t total = strlen(validators) + strlen(range) + strlen(host) + 3;
  fs->extra_text = static_cast<char*>(heap_alloc(total));
  if (!fs->extra_text) return false;
  snprintf(fs->extra_text, total, "%s\n%s\n%s", validators, range, host);
  size_t lines = 2;
  for (const char* c = fs->extra_text; *c; ++c) lines += *c == '\n';
  fs->extra = static_cast<const char**>(heap_calloc(lines, sizeof(char*)));
  if (!fs->extra) return false;
  // Split in place on LF (a CR before it goes too); empty lines are dropped.
  size_t n = 0;
  for (char* line = fs->extra_text; line && *line != '\0';) {
    char* eol = strchr(line, '\n');
    if (eol) *eol = '\0';
    size_t len = strlen(line);
    if (len && line[len - 1] == '\r') line[--len] = '\0';
    if (len) fs->extra[n++] = line;
    line = eol ? eol + 1 : nullptr;
  }
  fs->extra[n] = nullptr;
  return true;
}

// The file is open (or already read and closed) and its size known: the 200/206/304 head goes
// to the writer, which writes it once the host's call has returned.  False when it could not be
// handed over (logged): nothing was written and the sender still owns the response.
bool start_file_response(file_send* fs) {
  http_request* request = fs->request;
  http_response* response = fs->response;
  int64_t first = fs->answer.first;
  int64_t length = fs->answer.length;
  if (fs->answer.status == 304) {
    response->status_code = 304;
    response->reason = "Not Modified";
    response->content_length = 0;
    response->range_start = response->range_end = response->range_total = 0;
    response->sent_pos = 0;
  } else if (fs->answer.status == 206) {
    response->status_code = 206;
    response->reason = "The server has fulfilled the partial GET request for the resource";
    response->content_length = length;
    response->range_start = first;
    response->range_end = first + length - 1;
    response->range_total = fs->facts.size;
    response->sent_pos = first;
  } else {
    response->status_code = 200;
    response->reason = "OK";
    response->content_length = fs->facts.size;
    response->range_start = response->range_end = response->range_total = 0;
    response->sent_pos = 0;
  }
  response->content_type = fs->answer.status == 304 ? nullptr
                           : fs->content_type       ? fs->content_type
                                                    : "application/octet-stream";
  response->connection = request->connection;
  if (!build_extra_lines(fs)) {
    http_log_internal(0, "http_file_send_start, out of memory, req-id=%d", fs->request_id);
    return false;
  }
  response->extra_headers = fs->extra;
  // Refused for want of memory or when the server is stopping (both logged by the writer).
  if (start_write_response(fs->server, fs->request_id, response, file_send_continue, file_send_end, fs->user_data,
                           false) != 0)
    return false;
  fs_to(fs, FS_HANDED);
  return true;
}

bool request_sending(const http_request* request) {
  return request->state == REQ_SENDING_HEAD || request->state == REQ_SENDING_BODY;
}

// How buffer `index` is sized for the next read: `size` bytes when given, else the client's
// current chunk size (a size set back to 0 keeps the buffer there is; only a size set to
// something else replaces it).
uint32_t read_size(file_send* fs, uint32_t size, bool* keep_any) {
  http_client* client = fs->request->client;
  *keep_any = !size && client->file_chunk_size == 0;
  return size ? size : chunk_size_of(client);
}

// Reads the next chunk at `offset` into buffer `index` on the loop thread when the file's pages
// are cached, so the read cannot block.  True when bytes were read; anything else is left to a
// queued read, which reports it as usual.
bool read_cached(file_send* fs, int32_t index, int64_t offset, uint32_t size) {
  bool keep_any = false;
  uint32_t want = read_size(fs, size, &keep_any);
  return file_reader_read_cached(&fs->reader, index, offset, want, keep_any);
}

// Starts a read of the next chunk at `offset` into buffer `index` on the thread pool.  0 when
// started, else the libuv code (or UV_ENOMEM).
int start_read(file_send* fs, int32_t index, int64_t offset) {
  bool keep_any = false;
  uint32_t want = read_size(fs, 0, &keep_any);
  // Marked before the call: nothing may find the sender idle while the read is being queued.
  fs_to(fs, FS_READING);
  int r = file_reader_start_read(&fs->reader, index, offset, want, keep_any);
  if (r != 0) fs_to(fs, FS_SENDING);
  return r;
}

// After a piece went to the writer: read the next one meanwhile into the other buffer.  Not for
// a peer that reads slower than the connection is written: the piece would wait as long as the
// write, so the idle buffer goes back and the next chunk is read when the writer asks for it.
void read_ahead(file_send* fs) {
  file_reader* reader = &fs->reader;
  // The next piece is likely sent from the file: reading it ahead would only copy it.
  if (reader->use_send_file) return;
  if (fs->state == FS_READING || closed(fs) || reader->deferred != READ_OK || reader->file < 0) return;
  http_request* request = fs->request;
  if (!request || !request_sending(request) || bytes_due(fs->response) <= 0) return;
  int32_t index = reader->writing >= 0 ? 1 - reader->writing : (reader->bufs[0].len ? 1 : 0);
  if (reader->bufs[index].len) return;
  tcp_conn* conn = request->client->conn;
  if (conn && conn->write_queued) {
    file_reader_drop(reader, index);
    return;
  }
  if (read_cached(fs, index, fs->response->sent_pos)) return;
  int r = start_read(fs, index, fs->response->sent_pos);
  if (r != 0) {
    reader->deferred = READ_NOT_STARTED;
    reader->deferred_code = r;
  }
}

// The next piece straight from the file by the transport, when it can send file bytes and no
// bytes of this position are read already.  True when the piece is under way or the connection
// was closed; false leaves the piece to the chunk buffers.
bool send_from_file(file_send* fs) {
  if (!fs->reader.use_send_file || fs->state == FS_READING) return false;
  http_request* request = fs->request;
  http_client* client = request->client;
  int64_t pos = fs->response->sent_pos;
  int64_t due = bytes_due(fs->response);
  uint32_t chunk = chunk_size_of(client);
  uint32_t len = chunk > kSendFileStep ? chunk : kSendFileStep;
  if (due < static_cast<int64_t>(len)) len = static_cast<uint32_t>(due);
  // The kernel would wait for the disk inside the send, on the loop thread: pages not cached
  // are read on the pool into a chunk buffer instead.  A step whose pages are not all cached
  // may still send a chunk's that are.
  if (len == 0) return false;
  if (!file_reader_may_send(&fs->reader, pos, len, due)) {
    if (len <= chunk || !file_reader_may_send(&fs->reader, pos, chunk, due)) return false;
    len = chunk;
  }
  int32_t r = write_file_piece(request, fs->reader.file, pos, len);
  if (r == TRANSPORT_DECLINED) return false;
  if (r != 0) {
    // Also the end of the file before the body is complete (the file shrank).
    if (r == TRANSPORT_ERR_FILE) http_log_internal(0, "read file cb error %d", 0);
    close_client(client);
    return true;
  }
  fs->waiting = false;
  return true;
}

// The writer is waiting for the next piece: hands it over when it is read, else starts or awaits
// its read.  The client must be held by the caller (a failed write closes it).
void serve_piece(file_send* fs) {
  http_request* request = fs->request;
  http_client* client = request->client;
  file_reader* reader = &fs->reader;
  int64_t pos = fs->response->sent_pos;
  if (send_from_file(fs)) return;
  for (int32_t attempt = 0; attempt < 2; ++attempt) {
    for (int32_t i = 0; i < 2; ++i) {
      chunk_buf* b = &reader->bufs[i];
      if (!b->len) continue;
      if (b->offset != pos) {
        // The body moved on without this sender's bytes: they are stale.
        b->len = 0;
        continue;
      }
      fs->waiting = false;
      uv_buf_t piece = uv_buf_init(b->base, b->len);
      b->len = 0;
      reader->writing = i;  // untouched until the writer asks for the next piece
      if (write_piece(request, &piece) != 0) {
        close_client(client);
        return;
      }
      read_ahead(fs);
      return;
    }
    if (attempt > 0 || fs->state == FS_READING || reader->deferred != READ_OK || reader->file < 0) break;
    if (!read_cached(fs, reader->writing == 0 ? 1 : 0, pos)) break;
  }
  if (fs->state == FS_READING) return;  // its completion serves the writer
  if (reader->deferred == READ_FAILED) {
    // Also the end of the file before the body is complete (the file shrank).
    http_log_internal(0, "read file cb error %d", static_cast<int>(reader->deferred_code));
    close_client(client);
    return;
  }
  if (reader->deferred == READ_NOT_STARTED) {
    http_log_internal(0, "read file error %d", static_cast<int>(reader->deferred_code));
    close_client(client);
    return;
  }
  int32_t index = reader->writing == 0 ? 1 : 0;
  int r = reader->file < 0 ? UV_EBADF : start_read(fs, index, pos);
  if (r != 0) {
    http_log_internal(0, "read file error %d", r);
    close_client(client);
  }
}

// A queued read completed; the reader has kept its bytes or its failure.
void _on_file_read(void* sender) {
  file_send* fs = static_cast<file_send*>(sender);
  assert((fs->state == FS_READING || fs->state == FS_DRAINING) && "a read completes only while one is out");
  if (fs->state == FS_DRAINING) {
    http_log_internal(3, "read file cb, file closed");
    close_file(fs);
    return;
  }
  fs_to(fs, FS_SENDING);
  if (!fs->waiting) return;
  http_client* client = fs->request->client;
  client_hold(client);
  serve_piece(fs);
  client_release(client);  // may close the client, and with it release the sender
}

file_send* sender_of(http_request* request) {
  if (!request || !request->response) return nullptr;
  return static_cast<file_send*>(request->response->file_send);
}

// Gives back the buffer that is neither being written nor being read into.  Bytes it held are
// read again when the writer asks for them.
void drop_read_ahead(file_send* fs) {
  if (closed(fs)) return;
  file_reader_drop_idle(&fs->reader);
}

}  // namespace

void file_send_write_blocked(void* ctx) {
  http_client* client = static_cast<http_client*>(ctx);
  for (http_request* request : {client->request, client->detached}) {
    file_send* fs = sender_of(request);
    if (fs && attached(fs)) drop_read_ahead(fs);
  }
}

namespace {

int file_send_continue(http_request* request) {
  file_send* fs = sender_of(request);
  if (!fs) return -1;
  http_client* client = request->client;
  if (closed(fs)) {
    http_log_internal(3, "send file cb, file closed");
    close_client(client);
    return -1;
  }
  if (stream_closing(client)) {
    http_log_internal(0, "client stream already close %d", 0);
    close_client(client);
    return -1;
  }
  // Called after a completed write: no buffer is with the writer any more.
  fs->reader.writing = -1;
  if (!request_sending(request)) return 0;
  // The writer holds the client while it asks.
  fs->waiting = true;
  serve_piece(fs);
  return 0;
}

int file_send_end(http_request* request, int result) {
  file_send* fs = sender_of(request);
  if (!fs) {
    http_log_internal(3, "sendt already free");
    return 0;
  }
  // -1 from the writer: nothing went out.  On a connection that stays (a head the writer refused,
  // an earlier response still being written) the request is the host's again before it hears so;
  // else the connection went before the head could, and the request goes with it.
  if (result < 0 && request->client && stream_writable(request->client)) {
    if (!attached(fs) && request->response == fs->response) request->response = nullptr;
    tell_host(fs, request, -1);
  } else if (result < 0) {
    tell_host_gone(fs, request);
  } else {
    tell_host(fs, request, result);
  }
  http_log_internal(3, "rsp end cb");
  // The response goes with its request right after this call.
  if (attached(fs)) fs->response = nullptr;
  file_send_close(fs);
  return 0;
}

// What the head will say beyond status and length: the media type, the conditional inputs and
// the connection's lines for its next file response (taken over last: they are used once).
// False when out of memory, with nothing taken from the connection.
bool take_head_options(file_send* fs, http_server* server, http_client* client, const char* path) {
  if (!client->next_file_type) {
    size_t len = 0;
    const char* type = media_type_of(server, path, &len);
    if (type) {
      fs->content_type = heap_strndup(type, len);
      if (!fs->content_type) return false;
    }
  }
  if (server->file_validators) {
    fs->query = file_query_make(fs->request);
    if (!fs->query) return false;
  }
  if (client->next_file_type) {
    fs->content_type = client->next_file_type;
    fs->type_from_client = true;
    client->next_file_type = nullptr;
  }
  fs->host_lines = client->next_file_headers;
  client->next_file_headers = nullptr;
  return true;
}

// ---- the answering contract of http_file_send_start ---------------------------------------
// 0: started, and on_end hears the outcome later, once (tell_end).  -1: nothing changed and
// on_end is not called (refuse_start), except for a request that does not exist on the loop
// thread, which on_end hears of at once through a placeholder.

// The one way a start that made its sender is refused: the request is unanswered again with the
// user data it had, the connection keeps its options for the next file response, and the sender
// goes.  Returns the -1 of the call.
int32_t refuse_start(file_send* fs, http_client* client, void* user_data_before) {
  fs->request->user_data = user_data_before;
  if (fs->type_from_client && !client->next_file_type) {
    client->next_file_type = fs->content_type;
    fs->content_type = nullptr;
  }
  if (!client->next_file_headers) {
    client->next_file_headers = fs->host_lines;
    fs->host_lines = nullptr;
  }
  file_send_close(fs);  // leaves the request's response slot first
  return -1;
}

// Whether the request can take a file response now; false is logged (or closes a connection
// that is going anyway).
bool answerable(http_request* request, int32_t request_id) {
  if (request->response) {
    http_log_internal(0, "http_file_send_start, request already answered, req-id=%d", request_id);
    return false;
  }
  if (stream_closing(request->client)) {
    close_client(request->client);
    return false;
  }
  return true;
}

// The sender of a file response for `request`, with its response record and what it copies of
// the request; null when out of memory (logged).
file_send* make_sender(http_server* server, http_request* request, const char* path, http_response_end_cb on_end,
                       void* user_data) {
  int32_t request_id = request->id;
  file_send* fs = new_sender(server);
  http_response* response = http_create_response(server, request_id);
  char* path_copy = heap_strdup(path);
  if (!fs || !response || !path_copy) {
    http_log_internal(0, "http_file_send_start, out of memory, req-id=%d", request_id);
    if (fs) buf_pool_put(&server->sender_pool, reinterpret_cast<char*>(fs));
    free(response);
    free(path_copy);
    return nullptr;
  }
  http_client* client = request->client;
  file_reader_init(&fs->reader, server_loop(server), &server->file_pool, fs, _on_file_read, _on_file_closed);
  fs->on_response_end = on_end;
  fs->user_data = user_data;
  fs->server = server;
  fs->request_id = request_id;
  fs->request = request;
  fs->response = response;
  fs->path = path_copy;
  fs->owner = response_owner{file_send_attached, file_send_request_gone};
  fs->want_start = request->range_start;
  fs->want_end = request->range_end;
  // The request's range fields cannot tell "bytes=-N" from "bytes=N-" (the parse kept the N
  // aside); validators read the header themselves.
  fs->want_suffix = server->file_validators || request->range_start == -1 ? -1 : request_range_suffix(request);
  fs->want_body = request->method != HTTP_HEAD;
  fs->reader.use_send_file = fs->want_body && client->conn->ops->send_file && platform_can_send_file();
  // When the body can go from the file, the first read only carries the head and tells whether the
  // pages are cached: a larger chunk size would copy the whole body through a buffer instead.
  fs->first_chunk = chunk_size_of(client);
  if (fs->reader.use_send_file && fs->first_chunk > kSendFileFirstRead) fs->first_chunk = kSendFileFirstRead;
  return fs;
}

// The opening on the pool; its completion hands the head over or tells the failure.  False when
// the job could not be queued (logged).
bool queue_open_job(file_send* fs) {
  fs->open_work.data = fs;
  fs_to(fs, FS_OPEN_JOB);
  if (uv_queue_work(server_loop(fs->server), &fs->open_work, _work_file_open, _after_work_file_open) == 0)
    return true;
  http_log_internal(3, "open file error");
  fs_to(fs, FS_OPENING);
  return false;
}

// A start on the loop thread: find the request, make the sender, link it to the request, then
// open the file here or on the pool.  *told: on_end heard of a request that does not exist.
int32_t start_on_loop(http_server* server, int32_t request_id, const char* path, http_response_end_cb on_end,
                      void* user_data, bool* told) {
  http_request* request = find_request(server, request_id);
  if (!request) {
    tell_end(on_end, told, nullptr, 0, user_data, -1);
    return -1;
  }
  if (!answerable(request, request_id)) return -1;
  file_send* fs = make_sender(server, request, path, on_end, user_data);
  if (!fs) return -1;
  http_client* client = request->client;
  void* user_data_before = request->user_data;
  if (!take_head_options(fs, server, client, path)) {
    http_log_internal(0, "http_file_send_start, out of memory, req-id=%d", request_id);
    return refuse_start(fs, client, user_data_before);
  }
  // From here a second answer is refused, and the request's release reaches the sender.
  fs->response->file_send = fs;
  request->response = fs->response;
  if (user_data) request->user_data = user_data;

  if (open_here(fs)) {
    free(fs->path);
    fs->path = nullptr;
    return start_file_response(fs) ? 0 : refuse_start(fs, client, user_data_before);
  }
  return queue_open_job(fs) ? 0 : refuse_start(fs, client, user_data_before);
}

// A queued start that failed on the loop: a request that still waits for its answer hears -1
// itself, so that the host can answer it otherwise; a placeholder stands for one that is gone
// or answered already.
void tell_refused(http_server* server, int32_t request_id, http_response_end_cb on_end, void* user_data) {
  bool told = false;
  http_request* request = on_end ? find_request(server, request_id) : nullptr;
  if (!request || request->response) {
    tell_end(on_end, &told, nullptr, request_id, user_data, -1);
    return;
  }
  if (user_data) request->user_data = user_data;
  http_client* client = request->client;
  client_hold(client);
  tell_end(on_end, &told, request, request_id, user_data, -1);
  client_release(client);
}

void _async_http_file_send_start(void* arg) {
  start_record* rec = static_cast<start_record*>(arg);
  bool told = false;
  int32_t r = start_on_loop(rec->server, rec->request_id, rec->path, rec->on_response_end, rec->user_data, &told);
  if (r != 0 && !told) tell_refused(rec->server, rec->request_id, rec->on_response_end, rec->user_data);
  free(rec->path);
  free(rec);
}

}  // namespace

extern "C" PORTICO_API int32_t http_file_send_start(http_server* server, int32_t request_id, const char* path,
                                                    http_response_end_cb on_response_end, void* user_data) {
  if (!server || !path) {
    http_log_internal(0, "http_file_send_start, invalid arguments, id=%d", request_id);
    return -1;
  }
  // Several loops: the call goes to the loop of the request's own shard.
  server = shard_of(server, request_id);
  if (is_loop_thread(server)) {
    bool told = false;
    return start_on_loop(server, request_id, path, on_response_end, user_data, &told);
  }
  char* copy = heap_strdup(path);
  if (!copy) {
    http_log_internal(0, "http_file_send_start, out of memory, req-id=%d", request_id);
    return -1;
  }
  if (queue_twin(server, "http_file_send_start", request_id, _async_http_file_send_start,
                 start_record{{}, server, request_id, copy, on_response_end, user_data}) != 0) {
    free(copy);
    return -1;
  }
  return 0;
}

// File responses: open, size query, the 200/206 decision, then chunk reads that alternate with
// the writer's writes.  Every file-system request runs on the loop's thread pool, one at a time.
//
// Ownership: until the writer attaches the response, the sender owns it (linked to the request
// only in the request's `response`, so a second answer is refused); once attached, the request
// owns it and the sender learns the end through file_send_end.  The sender record, its chunk
// buffer and its file go only in _on_file_closed, after the file has been closed.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include "conn/conn.h"
#include "core/alloc.h"
#include "core/call_channel.h"
#include "core/server.h"
#include "response/response.h"
#include "transport/transport.h"

namespace {

enum : uint32_t {
  FS_PENDING = 1u << 0,   // a file-system request of this sender is outstanding
  FS_CLOSED = 1u << 1,    // closing of the file has been requested
  FS_TOLD = 1u << 2,      // the host's end callback has run
  FS_ATTACHED = 1u << 3,  // the writer took the response over
};

constexpr uint32_t kDefaultChunk = 65536;

struct file_send {
  uint32_t flags;
  uv_fs_t fs_req;
  http_response* response;
  http_response_end_cb on_response_end;
  uv_buf_t read_buf;
  uv_file file;
  void* user_data;
  http_server* server;
  int32_t request_id;
  http_request* request;  // valid until the request is released (or the sender closes)
  uv_fs_t close_req;
};

struct start_record {
  http_server* server;
  int32_t request_id;
  char* path;
  http_response_end_cb on_response_end;
  void* user_data;
};

void _on_file_open(uv_fs_t* req);
void _on_file_stat(uv_fs_t* req);
void _on_file_read(uv_fs_t* req);
void _on_file_closed(uv_fs_t* req);
int file_send_continue(http_request* request);
int file_send_end(http_request* request, int result);

bool stream_closing(http_client* client) {
  if (client->close_scheduled) return true;
  tcp_conn* conn = client->conn;
  return !conn || !conn->stream || uv_is_closing(reinterpret_cast<uv_handle_t*>(conn->stream));
}

bool stream_writable(http_client* client) {
  return !stream_closing(client) && uv_is_writable(reinterpret_cast<uv_stream_t*>(client->conn->stream));
}

uv_loop_t* sender_loop(file_send* fs) { return server_loop(fs->server); }

void tell_host(file_send* fs, http_request* request, int result) {
  if (fs->flags & FS_TOLD) return;
  fs->flags |= FS_TOLD;
  if (fs->on_response_end) fs->on_response_end(request, result);
}

void free_sender(file_send* fs) {
  free(fs->read_buf.base);
  if (!(fs->flags & FS_ATTACHED)) free_response(fs->response);
  free(fs);
}

// Returns 1 when a file-system request is outstanding (its callback, finding `closed`, comes
// back here), else 0 once the close has started.  Calls after the first do nothing.
int file_send_close(file_send* fs) {
  // An unattached response leaves its request now, so that nothing reaches it after the sender.
  if (!(fs->flags & FS_ATTACHED) && fs->request && fs->request->response == fs->response)
    fs->request->response = nullptr;
  fs->request = nullptr;
  bool was_pending = fs->flags & FS_PENDING;
  fs->flags |= FS_CLOSED | FS_PENDING;
  if (was_pending) return 1;
  fs->close_req.data = fs;
  if (fs->file < 0 || uv_fs_close(sender_loop(fs), &fs->close_req, fs->file, _on_file_closed) != 0)
    free_sender(fs);
  return 0;
}

// Failure before the head: the host hears -1 once, the connection and the file close.
void file_send_fail(file_send* fs) {
  http_request* request = fs->request;
  http_client* client = request->client;
  client_hold(client);
  tell_host(fs, request, -1);
  file_send_close(fs);  // may free the sender at once (nothing was opened)
  close_client(client);
  client_release(client);
}

void _on_file_closed(uv_fs_t* req) {
  file_send* fs = static_cast<file_send*>(req->data);
  uv_fs_req_cleanup(req);
  free_sender(fs);
}

void _on_file_open(uv_fs_t* req) {
  file_send* fs = static_cast<file_send*>(req->data);
  fs->flags &= ~FS_PENDING;
  fs->file = static_cast<uv_file>(req->result);
  uv_fs_req_cleanup(req);
  if (fs->flags & FS_CLOSED) {
    http_log_internal(3, "open file cb, file closed");
    file_send_close(fs);
    return;
  }
  if (fs->file < 0) {
    file_send_fail(fs);
    return;
  }
  if (!stream_writable(fs->request->client)) {
    http_log_internal(3, "client is not writable");
    file_send_fail(fs);
    return;
  }
  fs->fs_req.data = fs;
  if (uv_fs_fstat(sender_loop(fs), &fs->fs_req, fs->file, _on_file_stat) != 0) {
    http_log_internal(0, "fs state err, cancel request [%s]", fs->request->url ? fs->request->url : "");
    file_send_fail(fs);
    return;
  }
  fs->flags |= FS_PENDING;
}

void _on_file_stat(uv_fs_t* req) {
  file_send* fs = static_cast<file_send*>(req->data);
  fs->flags &= ~FS_PENDING;
  int64_t result = req->result;
  int64_t size = static_cast<int64_t>(req->statbuf.st_size);
  uv_fs_req_cleanup(req);
  if (fs->flags & FS_CLOSED) {
    http_log_internal(3, "read file cb, file closed");
    file_send_close(fs);
    return;
  }
  if (result < 0) {
    file_send_fail(fs);
    return;
  }
  http_request* request = fs->request;
  if (!stream_writable(request->client)) {
    http_log_internal(3, "client is not writable");
    file_send_fail(fs);
    return;
  }

  http_response* response = fs->response;
  bool partial = false;
  if (request->range_start != -1) {
    int64_t last = request->range_end;
    if (last == -1 || last >= size) last = size - 1;
    if (request->range_start >= 0 && request->range_start <= last) {
      partial = true;
      response->status_code = 206;
      response->reason = "The server has fulfilled the partial GET request for the resource";
      response->content_length = last - request->range_start + 1;
      response->range_start = request->range_start;
      response->range_end = last;
      response->range_total = size;
      response->sent_pos = request->range_start;
    }
  }
  if (!partial) {
    response->status_code = 200;
    response->reason = "OK";
    response->content_length = size;
    response->range_start = response->range_end = response->range_total = 0;
    response->sent_pos = 0;
  }
  response->http_major = 1;
  response->http_minor = 1;
  response->content_type = "application/octet-stream";
  response->connection = request->connection;
  // Refused only when the server is stopping; the request's release then reaches the sender.
  start_write_response(fs->server, fs->request_id, response, file_send_continue, file_send_end, fs->user_data,
                       false);
}

void _on_file_read(uv_fs_t* req) {
  file_send* fs = static_cast<file_send*>(req->data);
  fs->flags &= ~FS_PENDING;
  ssize_t result = req->result;
  uv_fs_req_cleanup(req);
  if (fs->flags & FS_CLOSED) {
    http_log_internal(3, "read file cb, file closed");
    file_send_close(fs);
    return;
  }
  http_client* client = fs->request->client;
  if (result <= 0) {
    // Also the end of file before the body is complete (the file shrank).
    http_log_internal(0, "read file cb error %d", static_cast<int>(result));
    close_client(client);
    return;
  }
  uv_buf_t piece = uv_buf_init(fs->read_buf.base, static_cast<unsigned int>(result));
  client_hold(client);
  if (write_piece(fs->request, &piece) != 0) close_client(client);
  client_release(client);
}

file_send* sender_of(http_request* request) {
  if (!request || !request->response) return nullptr;
  return static_cast<file_send*>(request->response->file_send);
}

int file_send_continue(http_request* request) {
  file_send* fs = sender_of(request);
  if (!fs) return -1;
  http_client* client = request->client;
  if (fs->flags & FS_CLOSED) {
    http_log_internal(3, "send file cb, file closed");
    close_client(client);
    return -1;
  }
  if (stream_closing(client)) {
    http_log_internal(0, "client stream already close %d", 0);
    close_client(client);
    return -1;
  }
  uint32_t chunk = client->file_chunk_size ? client->file_chunk_size : kDefaultChunk;
  if (!fs->read_buf.base || (client->file_chunk_size != 0 && client->file_chunk_size != fs->read_buf.len)) {
    free(fs->read_buf.base);
    fs->read_buf.base = static_cast<char*>(malloc(chunk));
    fs->read_buf.len = fs->read_buf.base ? chunk : 0;
    if (!fs->read_buf.base) {
      close_client(client);
      return -1;
    }
  }
  if (request->state == REQ_SENDING_HEAD || request->state == REQ_SENDING_BODY) {
    fs->fs_req.data = fs;
    int r = uv_fs_read(sender_loop(fs), &fs->fs_req, fs->file, &fs->read_buf, 1, fs->response->sent_pos,
                       _on_file_read);
    if (r != 0) {
      http_log_internal(0, "read file error %d", r);
      close_client(client);
    } else {
      fs->flags |= FS_PENDING;
    }
  }
  return 0;
}

int file_send_end(http_request* request, int result) {
  file_send* fs = sender_of(request);
  if (!fs) {
    http_log_internal(3, "sendt already free");
    return 0;
  }
  tell_host(fs, request, result);
  http_log_internal(3, "rsp end cb");
  // The response goes with its request right after this call.
  if (fs->flags & FS_ATTACHED) fs->response = nullptr;
  file_send_close(fs);
  return 0;
}

// Steps of a start on the loop thread.  *told is set when the host's end callback already ran.
int32_t start_on_loop(http_server* server, int32_t request_id, const char* path, http_response_end_cb on_end,
                      void* user_data, bool* told) {
  http_request* request = find_request(server, request_id);
  if (!request || request->response) {
    if (request)
      http_log_internal(0, "http_file_send_start, request already answered, req-id=%d", request_id);
    *told = true;
    if (on_end) {
      http_request placeholder;
      placeholder_request(&placeholder, 0, user_data);
      on_end(&placeholder, -1);
    }
    return -1;
  }
  if (user_data) request->user_data = user_data;
  http_client* client = request->client;
  if (stream_closing(client)) {
    close_client(client);
    return -1;
  }

  file_send* fs = zalloc<file_send>();
  http_response* response = http_create_response(server, request_id);
  if (!fs || !response) {
    free(fs);
    free(response);
    close_client(client);
    return -1;
  }
  fs->file = -1;
  fs->on_response_end = on_end;
  fs->user_data = user_data;
  fs->server = server;
  fs->request_id = request_id;
  fs->request = request;
  fs->response = response;
  response->file_send = fs;
  request->response = response;

  fs->fs_req.data = fs;
  if (uv_fs_open(server_loop(server), &fs->fs_req, path, O_RDONLY, 0, _on_file_open) != 0) {
    http_log_internal(3, "open file error");
    request->response = nullptr;
    uv_fs_req_cleanup(&fs->fs_req);
    free_sender(fs);
    close_client(client);
    return -1;
  }
  fs->flags |= FS_PENDING;
  return 0;
}

void _async_http_file_send_start(void* arg) {
  start_record* rec = static_cast<start_record*>(arg);
  bool told = false;
  int32_t r = start_on_loop(rec->server, rec->request_id, rec->path, rec->on_response_end, rec->user_data, &told);
  if (r != 0 && !told && rec->on_response_end) {
    http_request placeholder;
    placeholder_request(&placeholder, rec->request_id, rec->user_data);
    rec->on_response_end(&placeholder, -1);
  }
  free(rec->path);
  free(rec);
}

}  // namespace

void file_send_attached(void* sender) { static_cast<file_send*>(sender)->flags |= FS_ATTACHED; }

void file_send_request_gone(void* sender) {
  file_send* fs = static_cast<file_send*>(sender);
  if (fs->request) tell_host(fs, fs->request, -1);
  fs->request = nullptr;
  file_send_close(fs);
}

extern "C" PORTICO_API int32_t http_file_send_start(http_server* server, int32_t request_id, const char* path,
                                                    http_response_end_cb on_response_end, void* user_data) {
  if (!server || !path) {
    http_log_internal(0, "http_file_send_start, invalid arguments, id=%d", request_id);
    return -1;
  }
  if (is_loop_thread(server)) {
    bool told = false;
    return start_on_loop(server, request_id, path, on_response_end, user_data, &told);
  }
  start_record* rec = zalloc<start_record>();
  char* copy = strdup(path);
  if (!rec || !copy) {
    free(rec);
    free(copy);
    return -1;
  }
  *rec = start_record{server, request_id, copy, on_response_end, user_data};
  if (call_channel_post(server, _async_http_file_send_start, rec) != 0) {
    free(copy);
    free(rec);
    return -1;
  }
  return 0;
}

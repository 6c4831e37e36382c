// The file reader: descriptor, chunk buffers, queued and cached reads (see file_reader.h).  A
// buffer is never read into while a write of it is in flight: the owner marks it `writing` and
// asks for the next read only after the write completed.
#include "http/file_reader.h"

#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "platform/platform.h"
#include "platform/platform_file.h"

namespace {

void _on_reader_read(uv_fs_t* req) {
  file_reader* reader = static_cast<file_reader*>(req->data);
  ssize_t result = req->result;
  uv_fs_req_cleanup(req);
  int32_t index = reader->reading;
  reader->reading = -1;
  if (result > 0 && index >= 0) {
    reader->bufs[index].len = static_cast<uint32_t>(result);
    reader->bufs[index].offset = reader->read_offset;
  } else {
    reader->deferred = READ_FAILED;
    reader->deferred_code = static_cast<int32_t>(result);
  }
  reader->on_read(reader->owner);
}

void _on_reader_closed(uv_fs_t* req) {
  file_reader* reader = static_cast<file_reader*>(req->data);
  uv_fs_req_cleanup(req);
  reader->on_closed(reader->owner);
}

// Whether the pages of the next piece are cached: 1 yes, 0 no, -1 the system cannot tell.
// Asked for a stretch of pieces at a time (a page evicted within that stretch meanwhile costs
// one wait for the disk, nothing worse).
int pages_cached(file_reader* reader, int64_t pos, uint32_t len, int64_t due) {
  constexpr int64_t kStretch = 1 << 20;
  if (pos + len <= reader->cached_until) return 1;
  int64_t span = due < kStretch ? due : kStretch;
  int cached = platform_file_cached(reader->file, pos, static_cast<uint32_t>(span > len ? span : len));
  if (cached == 1) {
    reader->cached_until = pos + (span > len ? span : len);
    return 1;
  }
  if (cached < 0 || span <= len) return cached;
  cached = platform_file_cached(reader->file, pos, len);
  if (cached == 1) reader->cached_until = pos + len;
  return cached;
}


// Lets buffer `index` go: back to the pool on the loop thread, else to the heap (a pooled buffer
// may be freed too).
void release(file_reader* reader, chunk_buf* b, bool on_loop) {
  if (b->pooled && on_loop && reader->small)
    buf_pool_put(reader->small, b->base);
  else
    free(b->base);
  *b = chunk_buf{nullptr, 0, false, 0, 0};
}

// Sizes buffer `index` for the next read: kept when it already has `size` bytes (or any size,
// with `keep_any`), else replaced; a small one comes from the pool on the loop thread.  False
// when it cannot be allocated.
bool prepare(file_reader* reader, int32_t index, uint32_t size, bool keep_any, bool on_loop) {
  chunk_buf* b = &reader->bufs[index];
  b->len = 0;
  if (b->base && (b->cap == size || keep_any)) return true;
  release(reader, b, on_loop);
  bool pooled = on_loop && reader->small && size <= FILE_SMALL_BUF_SIZE;
  if (pooled && reader->small->free_list)
    b->base = buf_pool_get(reader->small, FILE_SMALL_BUF_SIZE);
  else
    b->base = static_cast<char*>(heap_alloc(pooled ? FILE_SMALL_BUF_SIZE : size));
  b->cap = b->base ? size : 0;
  b->pooled = b->base && pooled;
  return b->base != nullptr;
}
}  // namespace

void file_reader_init(file_reader* reader, uv_loop_t* loop, buf_pool* small, void* owner, void (*on_read)(void*),
                      void (*on_closed)(void*)) {
  reader->loop = loop;
  reader->small = small;
  reader->owner = owner;
  reader->on_read = on_read;
  reader->on_closed = on_closed;
  reader->file = -1;
  reader->reading = -1;
  reader->writing = -1;
}

void file_reader_free(file_reader* reader) {
  release(reader, &reader->bufs[0], true);
  release(reader, &reader->bufs[1], true);
}

// A thread-pool round trip per chunk costs more than the copy.  Not cached, the end of the file,
// an error, a system without non-blocking reads: all are left to a queued read, which reports
// them as usual.
bool file_reader_read_cached(file_reader* reader, int32_t index, int64_t offset, uint32_t size, bool keep_any) {
  if (!platform_can_read_nowait()) return false;
  if (!prepare(reader, index, size, keep_any, true)) return false;
  chunk_buf* b = &reader->bufs[index];
  int64_t r = platform_read_nowait(reader->file, b->base, b->cap, offset);
  if (r <= 0) return false;
  b->len = static_cast<uint32_t>(r);
  b->offset = offset;
  return true;
}

bool file_reader_fill(file_reader* reader, int32_t index, int64_t offset, const char* data, uint32_t size) {
  if (!prepare(reader, index, size, false, true)) return false;
  chunk_buf* b = &reader->bufs[index];
  memcpy(b->base, data, size);
  b->len = size;
  b->offset = offset;
  return true;
}

int file_reader_start_read(file_reader* reader, int32_t index, int64_t offset, uint32_t size, bool keep_any) {
  if (!prepare(reader, index, size, keep_any, true)) return UV_ENOMEM;
  chunk_buf* b = &reader->bufs[index];
  reader->reading = index;
  reader->read_offset = offset;
  reader->fs_req.data = reader;
  uv_buf_t buf = uv_buf_init(b->base, b->cap);
  int r = uv_fs_read(reader->loop, &reader->fs_req, reader->file, &buf, 1, offset, _on_reader_read);
  if (r != 0) reader->reading = -1;
  return r;
}

bool file_reader_read_blocking(file_reader* reader, int64_t offset, uint32_t size) {
  // A buffer made by a try on the loop for another answer is replaced (never from the pool here:
  // the pool is the loop thread's).
  if (!prepare(reader, 0, size, false, false)) {
    reader->deferred = READ_FAILED;
    reader->deferred_code = UV_ENOMEM;
    return false;
  }
  chunk_buf* b = &reader->bufs[0];
  uv_buf_t buf = uv_buf_init(b->base, b->cap);
  uv_fs_t req;
  int r = uv_fs_read(reader->loop, &req, reader->file, &buf, 1, offset, nullptr);
  uv_fs_req_cleanup(&req);
  if (r <= 0) {
    reader->deferred = READ_FAILED;
    reader->deferred_code = r;
    return false;
  }
  b->len = static_cast<uint32_t>(r);
  b->offset = offset;
  return true;
}

void file_reader_close_blocking(file_reader* reader) {
  uv_fs_t req;
  uv_fs_close(reader->loop, &req, reader->file, nullptr);
  uv_fs_req_cleanup(&req);
  reader->file = -1;
}

bool file_reader_close(file_reader* reader) {
  reader->close_req.data = reader;
  return reader->file >= 0 && uv_fs_close(reader->loop, &reader->close_req, reader->file, _on_reader_closed) == 0;
}

void file_reader_drop(file_reader* reader, int32_t index) { release(reader, &reader->bufs[index], true); }

void file_reader_drop_idle(file_reader* reader) {
  for (int32_t i = 0; i < 2; ++i) {
    if (i == reader->writing || i == reader->reading) continue;
    file_reader_drop(reader, i);
  }
}

bool file_reader_may_send(file_reader* reader, int64_t pos, uint32_t len, int64_t due) {
  if (!reader->use_send_file || reader->file < 0 || reader->deferred != READ_OK) return false;
  if (reader->bufs[0].len || reader->bufs[1].len) return false;
  int cached = pages_cached(reader, pos, len, due);
  // A system that cannot tell sends nothing from the file: the pieces are read (and read ahead).
  if (cached < 0) reader->use_send_file = false;
  return cached == 1;
}

// The file reader of a file response: its descriptor, two chunk buffers that take turns, the
// queued reads on the loop's thread pool, the non-blocking reads of cached pages on the loop
// thread, and whether the next bytes can be sent from the file itself.  It knows nothing of
// requests or connections: its owner decides what to read and when, and hears of a queued read's
// completion through `on_read`.
#pragma once

#include <stdint.h>
#include <uv.h>

#include "base/buf_pool.h"

// A read that could not be started, or failed, ahead of the writer: reported when the writer
// asks for the piece it would have brought, so that earlier pieces still go out first.
enum : int32_t { READ_OK = 0, READ_NOT_STARTED = 1, READ_FAILED = 2 };

// Reads of at most this many bytes go into a buffer of this size from the loop's pool (when the
// reader has one): a small file's whole body costs no allocation per response.
constexpr uint32_t FILE_SMALL_BUF_SIZE = 4096;

struct chunk_buf {
  char* base;
  uint32_t cap;    // bytes a read into it takes (a pooled buffer may be larger)
  bool pooled;     // from the reader's pool (FILE_SMALL_BUF_SIZE bytes)
  uint32_t len;    // bytes read and not yet handed to the writer (0: none)
  int64_t offset;  // file offset of those bytes
};

struct file_reader {
  uv_loop_t* loop;
  void* owner;
  void (*on_read)(void* owner);  // a queued read completed (its result is in the record)
  void (*on_closed)(void* owner);
  uv_file file;  // -1: none open
  chunk_buf bufs[2];
  buf_pool* small;  // the loop's pool of small buffers, or null
  int32_t reading;  // buffer of the outstanding read, or -1
  int32_t writing;  // buffer whose write is in flight, or -1
  int64_t read_offset;
  int32_t deferred;  // READ_* of a read ahead of the writer
  int32_t deferred_code;
  // The transport can send the body's bytes from the file itself (plain TCP).  The first chunk
  // is still read (that read tells whether the file is cached, and the head goes out with it in
  // one write); each later piece whose pages are all cached is sent from the file, the others
  // are read into a chunk buffer and written from there.
  bool use_send_file;
  int64_t cached_until;  // file offset up to which the pages were found cached
  uv_fs_t fs_req;        // every queued read
  uv_fs_t close_req;
};

// `small`: the loop's pool that small reads on the loop thread take their buffers from (null:
// none); every buffer goes back from the loop thread.
void file_reader_init(file_reader* reader, uv_loop_t* loop, buf_pool* small, void* owner, void (*on_read)(void*),
                      void (*on_closed)(void*));
// Frees both buffers (the file is the caller's to have closed).
void file_reader_free(file_reader* reader);

// Reads at `offset` into buffer `index` on the loop thread when the pages are cached, so the
// read cannot block.  True when bytes were read; anything else is left to a queued read.
bool file_reader_read_cached(file_reader* reader, int32_t index, int64_t offset, uint32_t size, bool keep_any);
// Puts `size` bytes of the file at `offset`, known already (`data`), into buffer `index` as a
// read would, on the loop thread.  False when the buffer cannot be allocated.
bool file_reader_fill(file_reader* reader, int32_t index, int64_t offset, const char* data, uint32_t size);
// Queues a read at `offset` into buffer `index` on the thread pool; on_read reports it.  0 when
// started, else the libuv code (or UV_ENOMEM).
int file_reader_start_read(file_reader* reader, int32_t index, int64_t offset, uint32_t size, bool keep_any);
// Thread pool: reads `size` bytes at `offset` into the first buffer, blocking.  True when bytes
// came; else the failure is kept as READ_FAILED (also the end of the file before `offset`).
bool file_reader_read_blocking(file_reader* reader, int64_t offset, uint32_t size);
// Thread pool: closes the file, blocking.
void file_reader_close_blocking(file_reader* reader);
// Starts closing the file; on_closed follows.  False when nothing is open or the close could not
// be started (on_closed will not be called).
bool file_reader_close(file_reader* reader);
// Gives back the buffers that are neither being written nor being read into.
void file_reader_drop_idle(file_reader* reader);
// Gives back buffer `index`.
void file_reader_drop(file_reader* reader, int32_t index);
// Whether `len` bytes at `pos` may be sent from the file itself: sending is on, nothing is read
// ahead or failed, and the pages are cached (asked for up to `due` bytes at a time).  A system
// that cannot tell turns sending from the file off.
bool file_reader_may_send(file_reader* reader, int64_t pos, uint32_t len, int64_t due);

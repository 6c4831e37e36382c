// A short-lived cache of open file descriptors per server loop, so that a file asked for again
// and again costs a size query instead of an open, a size query and a close.
//
// The rule that keeps it from serving a changed or replaced file: the path is asked about again
// (stat) in every loop pass that uses it, and the cached descriptor is used only when the path
// still names the very file it has open (same device and inode).  Within one pass the answer is
// shared by every response of the path (a burst of requests costs one stat, not one each); the
// next pass asks again, so a file replaced or removed is never served after the pass in which it
// changed.  A pass ends at the loop's next prepare phase, which a handle armed by the first check
// of the pass counts.  Size, times and inode for the head come from the pass's stat.  A path that
// names another file (replaced by rename), or none, drops the entry.  Entries nobody used during
// a sweep period are closed, so that a descriptor does not keep a deleted file's space for long;
// when all are taken, the least recently used one nobody holds makes room.
//
// A small file's bytes may be kept beside its descriptor, which saves the read of every later
// response.  They stand for the file only while the pass's stat says what it said when they were
// read: same size, modification and change times to the nanosecond, inode and device (a rewrite
// in place moves the change time, even when it sets the modification time back).  A file changed
// within one tick of the file system's clock could keep both times, so bytes are kept only of a
// file whose change time lies clearly before the stat they were read under: any later change
// then stamps a time the kept one cannot have.  Everything else is read through the descriptor.
//
// Only the loop thread touches the cache.  A sender holds its entry from taking it to its close
// (pool reads use the descriptor meanwhile); a dropped entry's descriptor closes with its last
// holder.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/alloc.h"
#include "http/file_cache.h"
#include "http/http_server.h"
#include "platform/platform.h"
#include "platform/platform_file.h"
#include "platform/platform_libc.h"

namespace {

constexpr uint32_t kEntries = 32;
constexpr uint64_t kSweepMs = 100;
// Files of at most this size keep their bytes.  The entries bound what a loop keeps.
constexpr uint32_t kBytesMax = 16 * 1024;
constexpr uint64_t kBytesBudget = 4u << 20;
static_assert(uint64_t{kEntries} * kBytesMax <= kBytesBudget, "kept bytes stay within a few MiB per loop");
// How long before the stat a file's change time must lie for its bytes to be kept: well over a
// clock tick where times have nanoseconds, else over the coarsest whole-second granularity (2 s).
constexpr int64_t kSettledFineNs = 100 * 1000 * 1000;
constexpr int64_t kSettledCoarseNs = 2000LL * 1000 * 1000;

struct cache_entry {
  char* path;  // null: a free slot
  int fd;
  uint64_t dev;
  uint64_t ino;
  uint32_t users;        // senders holding the descriptor
  bool used;             // taken since the last sweep
  bool dropped;          // no longer found by path; closes with its last user
  uint64_t pass;         // the loop pass in which the path last named this file (0: none)
  struct stat st;        // what the path's stat said then
  int64_t stat_wall_ns;  // the wall clock just before that stat (0: not known)
  uint64_t last_use;     // the cache's use count when last taken or put
  char* bytes;           // the whole file, read under bytes_st; null: none kept
  uint32_t bytes_len;
  struct stat bytes_st;
};

}  // namespace

struct file_cache {
  uv_timer_t sweep;
  bool sweeping;
  // Counts the loop's passes while a check of this pass may be trusted: armed by the first check
  // of a pass, it ends the pass at the next prepare phase and disarms itself (an idle loop pays
  // nothing).
  uv_prepare_t pass_end;
  bool counting;
  uint64_t pass;   // the current pass, from 1
  uint32_t count;  // slots with a path
  uint64_t uses;   // takes and puts so far, for least recently used
  cache_entry entries[kEntries];
};

namespace {

void forget_bytes(cache_entry* e) {
  free(e->bytes);
  e->bytes = nullptr;
  e->bytes_len = 0;
}

void close_entry(file_cache* cache, cache_entry* e) {
  close(e->fd);
  free(e->path);
  free(e->bytes);
  *e = cache_entry{};
  --cache->count;
}

// An entry that no longer stands for its path: closed now, or by its last user.
void drop_entry(file_cache* cache, cache_entry* e) {
  // Holders copy what they use at take time: nobody reads the bytes after a drop.
  forget_bytes(e);
  if (e->users == 0) {
    close_entry(cache, e);
    return;
  }
  e->dropped = true;
}

void _on_sweep(uv_timer_t* timer) {
  file_cache* cache = static_cast<file_cache*>(timer->data);
  for (cache_entry& e : cache->entries) {
    if (!e.path || e.users > 0) continue;
    if (e.used)
      e.used = false;
    else
      close_entry(cache, &e);
  }
  if (cache->count == 0) {
    uv_timer_stop(timer);
    cache->sweeping = false;
  }
}

void _on_pass_end(uv_prepare_t* handle) {
  file_cache* cache = static_cast<file_cache*>(handle->data);
  ++cache->pass;
  uv_prepare_stop(handle);
  cache->counting = false;
}

// The path named the entry's file now, as `st` says: trusted for the rest of this pass.
void checked(file_cache* cache, cache_entry* e, const struct stat& st) {
  e->st = st;
  e->pass = cache->pass;
  uv_handle_t* handle = reinterpret_cast<uv_handle_t*>(&cache->pass_end);
  if (!cache->counting && !uv_is_closing(handle) && uv_prepare_start(&cache->pass_end, _on_pass_end) == 0)
    cache->counting = true;
  // Without the handle the pass cannot be told to end (the server is stopping): every use asks.
  if (!cache->counting) e->pass = 0;
}

file_cache* cache_of(http_server* server) {
  if (!server->file_cache) {
    file_cache* cache = zalloc<file_cache>();
    if (!cache) return nullptr;
    uv_loop_t* loop = server_loop(server);
    if (uv_timer_init(loop, &cache->sweep) != 0 || uv_prepare_init(loop, &cache->pass_end) != 0) {
      free(cache);
      return nullptr;
    }
    cache->pass = 1;
    cache->sweep.data = cache;
    cache->pass_end.data = cache;
    // Neither handle keeps a loop running that has nothing else to do.
    uv_unref(reinterpret_cast<uv_handle_t*>(&cache->sweep));
    uv_unref(reinterpret_cast<uv_handle_t*>(&cache->pass_end));
    server->file_cache = cache;
  }
  return server->file_cache;
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtime == b.st_mtime && platform_mtime_nsec(a) == platform_mtime_nsec(b) &&
         a.st_ctime == b.st_ctime && platform_ctime_nsec(a) == platform_ctime_nsec(b) && a.st_ino == b.st_ino &&
         a.st_dev == b.st_dev;
}

// Whether a change after a stat made at `wall` (ns) would stamp a change time other than the one
// `st` has.  The file system's clock runs up to a tick behind the wall clock and keeps times to
// its granularity; times without nanoseconds may be whole seconds or coarser.
bool settled(const struct stat& st, int64_t wall) {
  if (wall <= 0) return false;
  bool fine = platform_ctime_nsec(st) != 0 || platform_mtime_nsec(st) != 0;
  int64_t changed = static_cast<int64_t>(st.st_ctime) * 1000000000 + platform_ctime_nsec(st);
  return changed < wall - (fine ? kSettledFineNs : kSettledCoarseNs);
}

cache_entry* held(file_cache* cache, int fd) {
  for (cache_entry& e : cache->entries)
    if (e.path && !e.dropped && e.fd == fd && e.users > 0) return &e;
  return nullptr;
}

cache_entry* find(file_cache* cache, const char* path) {
  for (cache_entry& e : cache->entries)
    if (e.path && !e.dropped && strcmp(e.path, path) == 0) return &e;
  return nullptr;
}

}  // namespace

int file_cache_take(http_server* server, const char* path, struct stat* st) {
  file_cache* cache = server->file_cache;
  if (!cache || cache->count == 0) return -1;
  cache_entry* e = find(cache, path);
  if (!e) return -1;
  if (e->pass == cache->pass && cache->counting) {
    *st = e->st;
  } else {
    int64_t wall = platform_wall_nsec();
    if (stat(path, st) != 0 || !S_ISREG(st->st_mode) || static_cast<uint64_t>(st->st_dev) != e->dev ||
        static_cast<uint64_t>(st->st_ino) != e->ino) {
      drop_entry(cache, e);
      return -1;
    }
    checked(cache, e, *st);
    e->stat_wall_ns = wall;
    if (e->bytes && !same_file_state(e->bytes_st, *st)) forget_bytes(e);
  }
  ++e->users;
  e->used = true;
  e->last_use = ++cache->uses;
  return e->fd;
}

bool file_cache_put(http_server* server, const char* path, int fd, const struct stat& st) {
  // Without a lasting file number a replaced file could not be told from the cached one.  Only
  // regular files are sent, so only they are worth keeping.
  if (!platform_file_identity() || !S_ISREG(st.st_mode)) return false;
  file_cache* cache = cache_of(server);
  if (!cache) return false;
  if (cache_entry* old = find(cache, path)) drop_entry(cache, old);
  cache_entry* slot = nullptr;
  for (cache_entry& e : cache->entries) {
    if (!e.path) {
      slot = &e;
      break;
    }
  }
  if (!slot) {
    // Full: the least recently used entry nobody holds makes room.
    for (cache_entry& e : cache->entries)
      if (e.users == 0 && (!slot || e.last_use < slot->last_use)) slot = &e;
    if (slot) close_entry(cache, slot);
  }
  if (!slot) return false;
  char* copy = heap_strdup(path);
  if (!copy) return false;
  *slot = cache_entry{};
  slot->path = copy;
  slot->fd = fd;
  slot->dev = static_cast<uint64_t>(st.st_dev);
  slot->ino = static_cast<uint64_t>(st.st_ino);
  slot->users = 1;
  slot->used = true;
  slot->last_use = ++cache->uses;
  // Opened by its path in this pass: the path named this file now.
  checked(cache, slot, st);
  ++cache->count;
  if (!cache->sweeping && uv_timer_start(&cache->sweep, _on_sweep, kSweepMs, kSweepMs) == 0) cache->sweeping = true;
  return true;
}

void file_cache_release(http_server* server, int fd) {
  file_cache* cache = server->file_cache;
  if (!cache) return;
  for (cache_entry& e : cache->entries) {
    if (!e.path || e.fd != fd || e.users == 0) continue;
    if (--e.users == 0 && e.dropped) close_entry(cache, &e);
    return;
  }
}

const char* file_cache_bytes(http_server* server, int fd, const struct stat& st, uint32_t* len) {
  file_cache* cache = server->file_cache;
  cache_entry* e = cache ? held(cache, fd) : nullptr;
  if (!e || !e->bytes || !same_file_state(e->bytes_st, st)) return nullptr;
  *len = e->bytes_len;
  return e->bytes;
}

void file_cache_keep_bytes(http_server* server, int fd, const struct stat& st, const char* data, uint32_t len) {
  if (len == 0 || len > kBytesMax || static_cast<int64_t>(len) != static_cast<int64_t>(st.st_size)) return;
  file_cache* cache = server->file_cache;
  cache_entry* e = cache ? held(cache, fd) : nullptr;
  // Only under the stat this entry made itself, whose time is known.
  if (!e || e->bytes || !same_file_state(e->st, st) || !settled(st, e->stat_wall_ns)) return;
  char* copy = static_cast<char*>(heap_alloc(len));
  if (!copy) return;
  memcpy(copy, data, len);
  e->bytes = copy;
  e->bytes_len = len;
  e->bytes_st = st;
}

void file_cache_stop(http_server* server) {
  file_cache* cache = server->file_cache;
  if (cache && !uv_is_closing(reinterpret_cast<uv_handle_t*>(&cache->sweep)))
    uv_close(reinterpret_cast<uv_handle_t*>(&cache->sweep), nullptr);
  if (cache && !uv_is_closing(reinterpret_cast<uv_handle_t*>(&cache->pass_end))) {
    cache->counting = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&cache->pass_end), nullptr);
  }
}

void file_cache_free(http_server* server) {
  file_cache* cache = server->file_cache;
  if (!cache) return;
  for (cache_entry& e : cache->entries)
    if (e.path) close_entry(cache, &e);
  free(cache);
  server->file_cache = nullptr;
}

// A short-lived cache of open file descriptors per server loop, so that a file asked for again
// and again costs a size query instead of an open, a size query and a close.
//
// The rule that keeps it from serving a changed or replaced file: the path is asked about again
// (stat) in every loop pass that uses it, and the cached descriptor is used only when the path
// still names the very file it has open (same device and inode).  Within one pass the answer is
// shared by every response of the path (a burst of requests costs one stat, not one each); the
// next pass asks again, so a file replaced or removed is never served after the pass in which it
// changed.  A pass ends at the loop's next prepare phase, which a handle armed by the first check
// of the pass counts.  Bytes are always read through the descriptor, never kept, so a file
// rewritten in place is read as it is now; size, times and inode for the head come from the
// pass's stat.  A path that names another file (replaced by rename), or none,
// drops the entry.  Entries nobody used during a sweep period are closed, so that a descriptor
// does not keep a deleted file's space for long.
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

namespace {

constexpr uint32_t kEntries = 32;
constexpr uint64_t kSweepMs = 100;

struct cache_entry {
  char* path;  // null: a free slot
  int fd;
  uint64_t dev;
  uint64_t ino;
  uint32_t users;  // senders holding the descriptor
  bool used;       // taken since the last sweep
  bool dropped;    // no longer found by path; closes with its last user
  uint64_t pass;   // the loop pass in which the path last named this file (0: none)
  struct stat st;  // what the path's stat said then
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
  cache_entry entries[kEntries];
};

namespace {

void close_entry(file_cache* cache, cache_entry* e) {
  close(e->fd);
  free(e->path);
  *e = cache_entry{};
  --cache->count;
}

// An entry that no longer stands for its path: closed now, or by its last user.
void drop_entry(file_cache* cache, cache_entry* e) {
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
  } else if (stat(path, st) != 0 || !S_ISREG(st->st_mode) || static_cast<uint64_t>(st->st_dev) != e->dev ||
             static_cast<uint64_t>(st->st_ino) != e->ino) {
    drop_entry(cache, e);
    return -1;
  } else {
    checked(cache, e, *st);
  }
  ++e->users;
  e->used = true;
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
    // Full: the first entry nobody holds makes room.
    for (cache_entry& e : cache->entries) {
      if (e.users == 0) {
        close_entry(cache, &e);
        slot = &e;
        break;
      }
    }
  }
  if (!slot) return false;
  char* copy = heap_strdup(path);
  if (!copy) return false;
  *slot = cache_entry{copy, fd, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), 1, true, false,
                      0,    {}};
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

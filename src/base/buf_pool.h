// Buffers of one size kept for reuse on one loop.  Connections take a buffer only while they use
// it (a block being received, a response head being written) and give it back at once, so that
// an idle connection holds none and a busy loop reuses the few that are in flight, most recently
// used first (still in the processor's cache).  Loop thread only.
#pragma once

#include <stdint.h>
#include <stdlib.h>

struct buf_pool {
  void* free_list;  // the first bytes of each kept buffer point to the next one
  uint32_t count;   // buffers kept
};

// Buffers kept beyond this many are freed: a burst does not leave its peak behind.
constexpr uint32_t kBufPoolKeep = 32;

// A buffer of `size` bytes (every buffer of one pool has the same size), or null.
inline char* buf_pool_get(buf_pool* pool, size_t size) {
  void* buf = pool->free_list;
  if (!buf) return static_cast<char*>(malloc(size));
  pool->free_list = *static_cast<void**>(buf);
  --pool->count;
  return static_cast<char*>(buf);
}

// Gives a buffer back (null is ignored); it may also be released with free().
inline void buf_pool_put(buf_pool* pool, char* buf) {
  if (!buf) return;
  if (pool->count >= kBufPoolKeep) {
    free(buf);
    return;
  }
  *reinterpret_cast<void**>(buf) = pool->free_list;
  pool->free_list = buf;
  ++pool->count;
}

inline void buf_pool_drain(buf_pool* pool) {
  while (pool->free_list) {
    void* buf = pool->free_list;
    pool->free_list = *static_cast<void**>(buf);
    free(buf);
  }
  pool->count = 0;
}

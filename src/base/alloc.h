// Records that hosts or the event library hold raw pointers into are plain structs, allocated
// zero-filled from the C heap and released with free().
//
// Allocation policy: every allocation result is checked.  A failed allocation fails the operation
// that needed the memory with that operation's usual error result (-1 or an error code at the
// interface, a refused parse, a closed connection) and one log line where it is decided; it never
// crashes, never leaks what was already made and never tells a host callback a second time.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <uv.h>

#ifdef PORTICO_ALLOC_HOOK
// Internal builds only: while set, every allocation made through the helpers below (heap_*,
// zalloc, zalloc_cached) fails, so that tests can drive the failure paths through the real wire.
inline std::atomic<bool> alloc_fail_hook{false};
inline bool alloc_fails() { return alloc_fail_hook.load(std::memory_order_relaxed); }
#else
constexpr bool alloc_fails() { return false; }
#endif

inline void* heap_alloc(size_t size) { return alloc_fails() ? nullptr : malloc(size); }
inline void* heap_realloc(void* p, size_t size) { return alloc_fails() ? nullptr : realloc(p, size); }
inline void* heap_calloc(size_t count, size_t size) { return alloc_fails() ? nullptr : calloc(count, size); }
inline char* heap_strdup(const char* text) { return alloc_fails() ? nullptr : strdup(text); }
// The first n bytes of text (fewer at a NUL), NUL-terminated.
inline char* heap_strndup(const char* text, size_t n) {
  size_t len = strnlen(text, n);
  char* copy = static_cast<char*>(heap_alloc(len + 1));
  if (!copy) return nullptr;
  memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

template <class T>
T* zalloc() {
  static_assert(std::is_trivially_copyable_v<T>, "heap records must be plain data");
  return alloc_fails() ? nullptr : static_cast<T*>(calloc(1, sizeof(T)));
}

// zalloc for records made and released per request: calloc does not serve small blocks from the
// allocator's per-thread cache, malloc does.  The empty asm hides where the block came from, so
// that the compiler does not fold malloc and the clearing memset back into a calloc call.
template <class T>
T* zalloc_cached() {
  static_assert(std::is_trivially_copyable_v<T>, "heap records must be plain data");
  void* p = heap_alloc(sizeof(T));
  if (!p) return nullptr;
  __asm__ volatile("" : "+r"(p));
  return static_cast<T*>(memset(p, 0, sizeof(T)));
}

// Close callback of a handle that was allocated on its own: frees it.
inline void _free_closed_handle(uv_handle_t* handle) { free(handle); }

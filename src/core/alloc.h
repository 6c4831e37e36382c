// Records that hosts or the event library hold raw pointers into are plain structs, allocated
// zero-filled from the C heap and released with free().
#pragma once

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <uv.h>

template <class T>
T* zalloc() {
  static_assert(std::is_trivially_copyable_v<T>, "heap records must be plain data");
  return static_cast<T*>(calloc(1, sizeof(T)));
}

// zalloc for records made and released per request: calloc does not serve small blocks from the
// allocator's per-thread cache, malloc does.  The empty asm hides where the block came from, so
// that the compiler does not fold malloc and the clearing memset back into a calloc call.
template <class T>
T* zalloc_cached() {
  static_assert(std::is_trivially_copyable_v<T>, "heap records must be plain data");
  void* p = malloc(sizeof(T));
  if (!p) return nullptr;
  __asm__ volatile("" : "+r"(p));
  return static_cast<T*>(memset(p, 0, sizeof(T)));
}

// Close callback of a handle that was allocated on its own: frees it.
inline void _free_closed_handle(uv_handle_t* handle) { free(handle); }

// Records that hosts or the event library hold raw pointers into are plain structs, allocated
// zero-filled from the C heap and released with free().
#pragma once

#include <cstdlib>
#include <type_traits>

template <class T>
T* zalloc() {
  static_assert(std::is_trivially_copyable_v<T>, "heap records must be plain data");
  return static_cast<T*>(calloc(1, sizeof(T)));
}

#pragma once

// An allocator whose large blocks come straight from the system (mmap) and go
// straight back to it when freed (munmap); small ones come from the heap as
// usual. For buffers that a peer can make large for a while, many at once: from
// the heap, a burst of them leaves memory behind after they are freed, since
// the heap gives back only what lies at its end. Stateless; any thread.

#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>

namespace zv {

template <typename T>
class TMappedAllocator {
 public:
  using value_type = T;
  // Blocks of this many bytes and more are mapped: far above what an ordinary
  // request takes, so that its buffer never costs a system call.
  static constexpr size_t kMappedFrom = size_t{16} * 1024;

  TMappedAllocator() = default;
  template <typename U>
  explicit TMappedAllocator(const TMappedAllocator<U>& /*other*/) {}

  // NOLINTNEXTLINE(readability-identifier-naming): the name std::allocator_traits calls
  T* allocate(size_t count) {
    const size_t bytes = count * sizeof(T);
    if (bytes < kMappedFrom) return std::allocator<T>().allocate(count);
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  // NOLINTNEXTLINE(readability-identifier-naming): the name std::allocator_traits calls
  void deallocate(T* block, size_t count) {
    const size_t bytes = count * sizeof(T);
    if (bytes < kMappedFrom) {
      std::allocator<T>().deallocate(block, count);
    } else {
      munmap(block, bytes);
    }
  }

  template <typename U>
  bool operator==(const TMappedAllocator<U>& /*other*/) const {
    return true;
  }
};

}  // namespace zv

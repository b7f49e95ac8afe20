#pragma once

// The bytes of small files, kept by the build that digested them, so that they
// can be served later exactly as digested, without reading the file again.
//
// One keeper is shared by all threads of one build: its budget is atomic, no lock.
// The bytes, once kept, are immutable and shared by whoever holds them.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace zv {

using TKeptBytes = std::shared_ptr<const std::string>;

class TContentKeeper {
 public:
  // Files of at most `fileLimit` bytes are kept, `budget` bytes in all.
  TContentKeeper(size_t fileLimit, size_t budget) : Limit(fileLimit), Left(budget) {}

  size_t FileLimit() const { return Limit; }

  // Whether a file of `size` bytes may be kept; if so, its bytes are taken from
  // the budget. An empty file is not worth keeping.
  bool Reserve(size_t size) {
    if (size == 0 || size > Limit) return false;
    size_t left = Left.load();
    while (left >= size && !Left.compare_exchange_weak(left, left - size)) {
    }
    return left >= size;
  }

 private:
  const size_t Limit;
  std::atomic<size_t> Left;
};

}  // namespace zv

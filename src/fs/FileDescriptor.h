#pragma once

// An owned file descriptor, closed when the object goes. -1 holds nothing.

#include <unistd.h>

#include <utility>

namespace zv {

class TFileDescriptor {
 public:
  explicit TFileDescriptor(int fd = -1) : Fd(fd) {}
  ~TFileDescriptor() {
    if (Fd >= 0) close(Fd);
  }
  TFileDescriptor(TFileDescriptor&& other) noexcept : Fd(std::exchange(other.Fd, -1)) {}
  TFileDescriptor& operator=(TFileDescriptor&& other) noexcept {
    std::swap(Fd, other.Fd);
    return *this;
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;

  int Get() const { return Fd; }
  bool Valid() const { return Fd >= 0; }
  // Gives the descriptor up to the caller, who closes it from then on.
  int Release() { return std::exchange(Fd, -1); }

 private:
  int Fd;
};

}  // namespace zv

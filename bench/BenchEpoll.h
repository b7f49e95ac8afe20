#pragma once

// An epoll set for the load generator's event loops. Owns its descriptor; used by
// one thread only (each worker has its own set).

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <span>

#include "BenchErrno.h"
#include "fs/FileDescriptor.h"

namespace zv::bench {

class TEpoll {
 public:
  static constexpr int kMaxEvents = 256;

  TEpoll() : Fd(epoll_create1(EPOLL_CLOEXEC)) {
    if (!Fd.Valid()) ThrowErrno("epoll_create1");
  }

  // Level-triggered; `tag` comes back in the events of `fd`.
  void Watch(int fd, uint64_t tag, uint32_t events = EPOLLIN) {
    Control(EPOLL_CTL_ADD, fd, tag, events);
  }
  void Change(int fd, uint64_t tag, uint32_t events) { Control(EPOLL_CTL_MOD, fd, tag, events); }
  // Changes the events of a descriptor in the set, or adds it: a socket closed and
  // opened anew under the same number has left the set with the close.
  void Set(int fd, uint64_t tag, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    if (epoll_ctl(Fd.Get(), EPOLL_CTL_MOD, fd, &event) == 0) return;
    if (errno != ENOENT) ThrowErrno("epoll_ctl");
    Control(EPOLL_CTL_ADD, fd, tag, events);
  }
  // Closing a descriptor drops it from the set as well; this is for one that stays open.
  void Forget(int fd) { epoll_ctl(Fd.Get(), EPOLL_CTL_DEL, fd, nullptr); }

  std::span<epoll_event> Wait(std::chrono::milliseconds timeout) {
    const int count =
        epoll_wait(Fd.Get(), Events.data(), kMaxEvents, static_cast<int>(timeout.count()));
    if (count < 0 && errno != EINTR) ThrowErrno("epoll_wait");
    return {Events.data(), static_cast<size_t>(std::max(count, 0))};
  }

 private:
  void Control(int operation, int fd, uint64_t tag, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    if (epoll_ctl(Fd.Get(), operation, fd, &event) != 0) ThrowErrno("epoll_ctl");
  }

  TFileDescriptor Fd;
  std::array<epoll_event, kMaxEvents> Events{};
};

}  // namespace zv::bench

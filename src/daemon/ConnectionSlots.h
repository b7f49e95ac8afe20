#pragma once

// The slots of the metrics endpoint: which connections it holds, and which one
// gives way when a new one comes. A connection waiting for its request (nothing
// received yet, part of a head, or its reply sent and the peer not yet gone)
// is idle; one being answered is not. When the slots are full, or its address
// holds all it may, a new connection takes the place of the idle one that came
// first, so that idle connections reopened as fast as they are closed cannot
// keep a scraper out; it is refused only when no idle one can go.
//
// Pure bookkeeping, no sockets: the endpoint closes what it is told to. Used on
// the endpoint's thread only; no lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace zv {

// Connections closed for want of a slot, indexed by TConnectionSlots::TReason:
// new ones refused at once, and idle ones closed to make room.
struct TLockoutCounts {
  std::array<uint64_t, 2> Refused{};
  std::array<uint64_t, 2> Evicted{};
};

class TConnectionSlots {
 public:
  struct TLimits {
    size_t MaxConnections = 32;
    size_t PerAddress = 4;  // connections of one client address at once
  };
  enum class TStage {
    Waiting,    // nothing of its request received
    Reading,    // part of its request head received
    Answering,  // its reply is being made or sent
    Draining,   // its reply sent; waiting for the peer to close
  };
  // Which limit a refusal or an eviction was for.
  enum class TReason { Slots = 0, Address = 1 };
  static constexpr size_t kReasonCount = 2;

  struct TAdmission {
    std::optional<uint64_t> Admitted;  // the new connection's number; none: refused
    std::optional<uint64_t> Evicted;   // an idle connection to close, its slot already free
    TReason Reason = TReason::Slots;   // the limit that refused or evicted, when one did
  };

  explicit TConnectionSlots(TLimits limits) : Limits(limits) {}

  // A new connection from `address`. `hasUnread(number)` says whether bytes of
  // a Waiting connection have arrived that it has not read yet: it then ranks
  // as Reading, so a scraper whose request is on its way is not taken for idle.
  TAdmission Admit(const std::string& address, const std::function<bool(uint64_t)>& hasUnread);
  void SetStage(uint64_t number, TStage stage);
  // The connection has ended; nothing when it was evicted before.
  void Release(uint64_t number);
  size_t Count() const { return Slots.size(); }

 private:
  struct TSlot {
    std::string Address;
    TStage Stage = TStage::Waiting;
  };
  // The idle connection to go first among those `within` accepts; none when every one is answered.
  std::optional<uint64_t> FirstIdle(const std::function<bool(const TSlot&)>& within,
                                    const std::function<bool(uint64_t)>& hasUnread) const;
  void Remove(uint64_t number);

  const TLimits Limits;
  uint64_t NextNumber = 1;
  std::map<uint64_t, TSlot> Slots;                    // by number: the oldest first
  std::unordered_map<std::string, size_t> ByAddress;  // connections of each address
};

}  // namespace zv

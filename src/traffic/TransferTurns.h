#pragma once

// Whose file transfers hold a turn now, who waits for one, and how long a turn
// is kept: at most Limit turns are held at once, the others wait in the order
// they asked, and each takes the place of a turn that ends.
//
// A connection keeps its turn from one file to its next, so that a client
// fetching a release finishes before the next one begins, but only while it
// goes on: a turn kept idle for kGrace ends. And a turn is lent, not owned:
// once it has been held for Hold, it ends with the file in flight whenever
// another waits, or more turns are held than the limit, and its connection
// asks again at the end of the line. A lowered limit so grants no turn until
// fewer are held, and the turns above it end within the hold. A limit of 0
// lets every transfer run at once, and a turn ends with its file.
//
// Not thread-safe: the owner locks around every call. No clock of its own:
// every call takes the time, so tests run on made-up times.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace zv {

class TTransferTurns {
 public:
  using TId = uint64_t;
  using TClock = std::chrono::steady_clock;
  using TIds = std::vector<TId>;
  // Longer than a client takes from the end of one reply to its next request
  // over a slow link, short beside a transfer.
  static constexpr std::chrono::milliseconds kGrace{200};

  explicit TTransferTurns(uint32_t limit = 0, std::chrono::seconds hold = std::chrono::seconds(30))
      : Limit(limit), Hold(hold) {}

  // `id` begins a file transfer: true when it holds a turn, kept from its last
  // file or granted now; false when it waits at the end of the line. Expire
  // comes first, so that a kept turn whose time is up is not taken on.
  bool Begin(TId id, TClock::time_point now);
  // The file transfer of `id`, which holds a turn, ended. Its turn is kept
  // for its next file, or ends (see above). Returns the waiting ones that
  // hold a turn now, in their order.
  TIds End(TId id, TClock::time_point now);
  // `id` leaves, holding a turn or waiting. Returns the waiting ones that hold
  // a turn now, in their order; none when `id` was unknown.
  TIds Leave(TId id, TClock::time_point now);
  // New figures for the turns from now on; a raised (or removed) limit lets
  // waiting ones run, returned in their order.
  TIds SetLimits(uint32_t limit, std::chrono::seconds hold, TClock::time_point now);
  // Ends the kept turns whose time is up; returns the waiting ones that hold a
  // turn now, in their order.
  TIds Expire(TClock::time_point now);
  // When Expire may next end a kept turn, as things stand; none while no turn
  // is kept.
  std::optional<TClock::time_point> NextExpiry() const;

  uint32_t CurrentLimit() const { return Limit; }
  // Turns held: transfers running and turns kept between two files.
  size_t RunningCount() const { return Held.size(); }
  size_t WaitingCount() const { return Waiting.size(); }

 private:
  struct TTurn {
    TClock::time_point Granted;
    std::optional<TClock::time_point> KeptSince;  // none while its file is in flight
  };

  bool Room() const { return Limit == 0 || Held.size() < Limit; }
  // Others wait, or more turns are held than the limit.
  bool Wanted() const { return !Waiting.empty() || (Limit != 0 && Held.size() > Limit); }
  bool HeldOut(const TTurn& turn, TClock::time_point now) const;
  TIds LetWaitingRun(TClock::time_point now);

  uint32_t Limit;
  std::chrono::seconds Hold;
  std::unordered_map<TId, TTurn> Held;
  std::set<TId> Kept;       // of Held, between two files
  std::deque<TId> Waiting;  // in the order they asked
};

}  // namespace zv

#pragma once

// Whose file transfers run now and who waits for a turn: at most Limit run at
// once, the others wait in the order they asked, and each takes the place of a
// transfer that ends. A limit of 0 lets every transfer run at once; the ones
// running are counted all the same.
//
// Not thread-safe: the owner locks around every call.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_set>
#include <vector>

namespace zv {

class TTransferTurns {
 public:
  using TId = uint64_t;

  explicit TTransferTurns(uint32_t limit = 0) : Limit(limit) {}

  // Asks for a turn for `id`: true when it runs now, false when it waits.
  bool Ask(TId id);
  // `id` leaves, running or waiting. Returns the waiting ones that run now, in
  // their order; none when `id` was unknown.
  std::vector<TId> Leave(TId id);
  // A new limit for the transfers that ask from now on: running ones go on,
  // and a raised (or removed) limit lets waiting ones run, returned in their order.
  std::vector<TId> SetLimit(uint32_t limit);

  uint32_t CurrentLimit() const { return Limit; }
  size_t RunningCount() const { return Running.size(); }
  size_t WaitingCount() const { return Waiting.size(); }

 private:
  bool Room() const { return Limit == 0 || Running.size() < Limit; }
  std::vector<TId> LetWaitingRun();

  uint32_t Limit;
  std::unordered_set<TId> Running;
  std::deque<TId> Waiting;  // in the order they asked
};

}  // namespace zv

#pragma once

// The budgets of reply bytes in force, and the pieces of replies waiting for
// them, served in turn.
//
// Each budget is a bucket of bytes that fills at its rate up to a small burst:
// the whole server's (MaxRate), each site's (SiteRates) and each connection's
// (ClientRate). A piece may leave once every bucket on its way holds its bytes;
// it then takes them from all of them. A piece that must wait joins the queue,
// and each Advance fills the buckets to the time given and lets waiting pieces
// go in the order they came, list replies before file replies, skipping a piece
// whose own buckets are short so that it holds up nobody else: since every
// connection asks for one piece at a time, equal transfers take turns and each
// gets its fair share of a budget, and one held down by its own budget leaves
// the rest to the others (max-min).
//
// Not thread-safe: the owner locks around every call. No clock of its own:
// every call takes the time, so tests run on made-up times.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "settings/BudgetSettings.h"

namespace zv {

class TBandwidthLedger {
 public:
  using TClock = std::chrono::steady_clock;
  using TTicket = uint64_t;

  // What one piece asks for.
  struct TPiece {
    uint64_t Connection = 0;  // the connection's number, for its own budget
    TAddressBytes Client{};   // its client's address, for the site's budget
    uint64_t Bytes = 0;
    bool List = false;  // a list reply's piece, which goes first
  };

  // How long each bucket may fill ahead of use: what may leave at once after a
  // quiet moment, beyond the rate. Kept small, so that over any second no more
  // than 2 % over the rate leave.
  static constexpr std::chrono::milliseconds kBurst{20};
  // A piece is at most a quarter of a burst: the bucket then has room for what
  // comes in while a full-sized piece waits for the next tick, and no time of
  // the rate is lost. The smallest piece is a few packets.
  static constexpr uint64_t kPiecesPerBurst = 4;
  static constexpr uint64_t kSmallestPiece = 4096;
  // The largest piece a budget of `rate` lets go at once.
  static uint64_t PieceLimit(uint64_t rate);

  TBandwidthLedger(const TBudgetSettings& budgets, TClock::time_point now);

  // The largest piece `client` should ask for, no larger than the PieceLimit of
  // each budget on its way: `wanted` when it is unbudgeted or the piece fits.
  uint64_t PieceFor(const TAddressBytes& client, uint64_t wanted) const;

  // Puts new budgets in force from `now`: pieces waiting keep their places.
  void SetBudgets(const TBudgetSettings& budgets, TClock::time_point now);
  const TBudgetSettings& Budgets() const { return InForce; }

  // Asks for `piece` at `now`. Returns nullopt when it may leave at once (its
  // bytes are taken), else the ticket it waits under.
  std::optional<TTicket> Ask(const TPiece& piece, TClock::time_point now);
  // Fills the buckets to `now` and lets go of the waiting pieces that fit;
  // returns their tickets, in the order they may leave.
  std::vector<TTicket> Advance(TClock::time_point now);
  // A waiting piece whose connection went away; its bytes were never taken.
  void Cancel(TTicket ticket);
  // The connection ended: its bucket goes.
  void Forget(uint64_t connection);

  bool Waiting() const { return !Queue.empty(); }
  size_t WaitingCount() const { return Queue.size(); }

 private:
  struct TBucket {
    double Bytes = 0;   // may go below 0 by at most one piece larger than the burst
    uint64_t Rate = 0;  // bytes per second; 0: no budget, never empty
  };
  struct TWaiting {
    TTicket Ticket = 0;
    TPiece Piece;
    std::optional<size_t> Site;  // of Piece.Client in the budgets in force
  };
  // How many pieces wait, lists and all, for one budget.
  struct TWaitingCount {
    size_t Lists = 0;
    size_t All = 0;
  };

  static void Fill(TBucket& bucket, double seconds);
  static bool Holds(const TBucket& bucket, uint64_t bytes);
  static double BurstOf(uint64_t rate);
  void FillAll(TClock::time_point now);
  // The buckets a piece draws on: the server's, its site's if any (else null),
  // its connection's if any (else null).
  using TBuckets = std::array<TBucket*, 3>;
  TBuckets BucketsOf(const TPiece& piece, std::optional<size_t> site);
  bool Fits(const TPiece& piece, std::optional<size_t> site);
  void Take(const TPiece& piece, std::optional<size_t> site);
  // Whether a piece waits that shares a budget with `piece` and goes before it.
  bool SomeoneAhead(const TPiece& piece, std::optional<size_t> site) const;
  void CountWaiting(const TWaiting& waiting, int step);
  // Lets go of the waiting pieces of one kind that fit, in their order.
  void Release(bool lists, std::vector<TTicket>& granted);

  TBudgetSettings InForce;
  TClock::time_point FilledTo;
  TBucket Server;
  std::vector<TBucket> Sites;
  std::unordered_map<uint64_t, TBucket> Connections;  // only with a ClientRate
  std::deque<TWaiting> Queue;                         // in the order the pieces came
  TWaitingCount Waiters;                              // in Queue
  std::vector<TWaitingCount> SiteWaiters;             // in Queue, by site
  TTicket NextTicket = 1;
};

}  // namespace zv

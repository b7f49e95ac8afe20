#pragma once

// The budgets of reply bytes in force, and the pieces of replies waiting for
// them.
//
// Each budget is a bucket of bytes that fills at its rate up to a burst of
// kBurst of that rate: the whole server's (MaxRate), each site's (SiteRates)
// and each connection's (ClientRate). A piece may leave once every bucket on
// its way holds its bytes; it then takes them from all of them. Pieces are at
// most half the smallest burst on their way, so a bucket never goes
// into debt and over any window of a second no more than the rate and one
// burst leave (1.5 % over), from the first second after a start or a change
// on, whatever the rate.
//
// Waiting pieces leave list replies' first, then by the bytes their
// connection was given so far (the least first), so that a budget is shared
// evenly in bytes whatever the pieces' sizes; a piece whose own budget (its
// site's or its connection's) is short is passed over and holds up nobody
// else who does not share that budget: the clients held down by their own
// budget get it, and the others share the rest evenly (max-min). A
// connection's count is raised to a little below that of the pieces going now
// when it asks, so that one that was held down, or away, is owed nothing. While
// file pieces wait, list pieces also draw on a bucket of half the server's
// rate, so that lists never take more than half of it from the files.
//
// Not thread-safe: the owner locks around every call. No clock of its own:
// every call takes the time, so tests run on made-up times.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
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
  // A waiting piece that may leave now, and how many of its bytes: fewer than
  // asked when a smaller budget came in force while it waited.
  struct TGrant {
    TTicket Ticket = 0;
    uint64_t Bytes = 0;
    friend bool operator==(const TGrant&, const TGrant&) = default;
  };

  // How long each bucket may fill ahead of use: what may leave at once after a
  // quiet moment, beyond the rate.
  static constexpr std::chrono::milliseconds kBurst{15};
  // A piece is at most half a burst: more than the traffic control's tick
  // (5 ms) brings, so that a connection given one piece per tick keeps up with
  // its rate, and the bucket still has room for what comes in while a piece
  // waits for the next tick, so that no time of the rate is lost.
  static constexpr uint64_t kPiecesPerBurst = 2;
  // The largest piece a budget of `rate` lets go at once; at least one byte.
  static uint64_t PieceLimit(uint64_t rate);

  TBandwidthLedger(const TBudgetSettings& budgets, TClock::time_point now);

  // How many of `piece.Bytes` it should ask for: no more than the PieceLimit of
  // each budget on its way, all of them when it is unbudgeted; at least 1.
  uint64_t PieceFor(const TPiece& piece) const;

  // Puts new budgets in force from `now`: pieces waiting keep their places,
  // cut to what the new budgets let go at once.
  void SetBudgets(const TBudgetSettings& budgets, TClock::time_point now);
  const TBudgetSettings& Budgets() const { return InForce; }

  // Asks for `piece`, no larger than PieceFor, at `now`. Returns nullopt when
  // it may leave at once (its bytes are taken), else the ticket it waits under.
  std::optional<TTicket> Ask(const TPiece& piece, TClock::time_point now);
  // Fills the buckets to `now` and lets go of the waiting pieces that fit, in
  // the order they may leave.
  std::vector<TGrant> Advance(TClock::time_point now);
  // A waiting piece whose connection went away; its bytes were never taken.
  void Cancel(TTicket ticket);
  // The connection ended: its bucket and its count go.
  void Forget(uint64_t connection);

  bool Waiting() const { return !Queue.empty(); }
  size_t WaitingCount() const { return Queue.size(); }

 private:
  struct TBucket {
    double Bytes = 0;
    uint64_t Rate = 0;  // bytes per second; 0: no budget, never empty
  };
  // One connection's own budget (with a ClientRate), and the bytes it was
  // given of the budgets it shares, which place its pieces among the others'.
  struct TFlow {
    TBucket Own;
    double Served = 0;
  };
  // Where a waiting piece stands: lists first, then the least served, then
  // the first asked.
  struct TPlace {
    bool File = false;
    double Served = 0;
    TTicket Ticket = 0;
    bool operator<(const TPlace& other) const {
      return std::tie(File, Served, Ticket) < std::tie(other.File, other.Served, other.Ticket);
    }
  };
  struct TWaiting {
    TPiece Piece;
    std::optional<size_t> Site;  // of Piece.Client in the budgets in force
  };
  // How many pieces wait, lists and all, for one budget.
  struct TWaitingCount {
    size_t Lists = 0;
    size_t All = 0;
  };
  // The buckets a piece draws on: the server's, its site's, its connection's
  // and the lists' share; null where none applies.
  using TBuckets = std::array<TBucket*, 4>;

  static void Fill(TBucket& bucket, double seconds);
  static bool Holds(const TBucket& bucket, uint64_t bytes);
  static void Rebudget(TBucket& bucket, uint64_t rate);
  void FillAll(TClock::time_point now);
  TBuckets BucketsOf(const TPiece& piece, std::optional<size_t> site);
  bool FilesWait() const { return Waiters.All > Waiters.Lists; }
  // Whether a piece waits that shares a budget with `piece` and goes before it.
  bool SomeoneAhead(const TPiece& piece, std::optional<size_t> site) const;
  // The place of a piece asked for now, its connection's count raised first.
  TPlace PlaceOf(const TPiece& piece, std::optional<size_t> site);
  void Take(const TPiece& piece, std::optional<size_t> site, double served);
  void CountWaiting(const TWaiting& waiting, int step);

  TBudgetSettings InForce;
  TClock::time_point FilledTo;
  TBucket Server;
  TBucket ListShare;  // half the server's rate, for lists while files wait
  std::vector<TBucket> Sites;
  std::unordered_map<uint64_t, TFlow> Flows;  // by connection
  // The count of the last piece that left under a shared budget.
  double ServedNow = 0;
  std::map<TPlace, TWaiting> Queue;
  std::unordered_map<TTicket, TPlace> Places;  // of the pieces in Queue
  TWaitingCount Waiters;                       // in Queue
  std::vector<TWaitingCount> SiteWaiters;      // in Queue, by site
  TTicket NextTicket = 1;
};

}  // namespace zv

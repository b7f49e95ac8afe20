#include "traffic/BandwidthLedger.h"

#include <algorithm>

namespace zv {

TBandwidthLedger::TBandwidthLedger(const TBudgetSettings& budgets, TClock::time_point now)
    : FilledTo(now) {
  SetBudgets(budgets, now);
}

double TBandwidthLedger::BurstOf(uint64_t rate) {
  return std::max(static_cast<double>(kSmallestPiece * kPiecesPerBurst),
                  static_cast<double>(rate) * std::chrono::duration<double>(kBurst).count());
}

uint64_t TBandwidthLedger::PieceLimit(uint64_t rate) {
  return static_cast<uint64_t>(BurstOf(rate)) / kPiecesPerBurst;
}

void TBandwidthLedger::Fill(TBucket& bucket, double seconds) {
  if (bucket.Rate == 0) return;
  bucket.Bytes =
      std::min(BurstOf(bucket.Rate), bucket.Bytes + static_cast<double>(bucket.Rate) * seconds);
}

// A piece larger than the bucket holds goes once the bucket is full: it leaves
// the bucket in debt, which the next pieces wait out.
bool TBandwidthLedger::Holds(const TBucket& bucket, uint64_t bytes) {
  return bucket.Rate == 0 ||
         bucket.Bytes >= std::min(static_cast<double>(bytes), BurstOf(bucket.Rate));
}

uint64_t TBandwidthLedger::PieceFor(const TAddressBytes& client, uint64_t wanted) const {
  double most = static_cast<double>(wanted);
  const auto keep = [&most](uint64_t rate) {
    if (rate != 0) most = std::min(most, static_cast<double>(PieceLimit(rate)));
  };
  keep(InForce.MaxRate);
  keep(InForce.ClientRate);
  if (const std::optional<size_t> site = SiteOf(InForce.Sites, client)) {
    keep(InForce.Sites[*site].Rate);
  }
  return std::max<uint64_t>(1, static_cast<uint64_t>(most));
}

void TBandwidthLedger::SetBudgets(const TBudgetSettings& budgets, TClock::time_point now) {
  FillAll(now);
  const auto rebudget = [](TBucket& bucket, uint64_t rate) {
    // A new budget starts full, an old one keeps what it holds, within the new burst.
    if (bucket.Rate == 0) bucket.Bytes = BurstOf(rate);
    bucket.Rate = rate;
    if (rate != 0) bucket.Bytes = std::min(bucket.Bytes, BurstOf(rate));
  };
  rebudget(Server, budgets.MaxRate);
  std::vector<TBucket> sites(budgets.Sites.size());
  for (size_t i = 0; i < sites.size(); ++i) {
    // A site that stays keeps its bucket.
    for (size_t old = 0; old < InForce.Sites.size() && old < Sites.size(); ++old) {
      if (InForce.Sites[old].Prefix == budgets.Sites[i].Prefix) sites[i] = Sites[old];
    }
    rebudget(sites[i], budgets.Sites[i].Rate);
  }
  Sites = std::move(sites);
  InForce.Sites = budgets.Sites;
  // Waiting pieces count in the sites of the new budgets.
  SiteWaiters.assign(Sites.size(), {});
  Waiters = {};
  for (TWaiting& waiting : Queue) {
    waiting.Site = SiteOf(InForce.Sites, waiting.Piece.Client);
    CountWaiting(waiting, 1);
  }
  if (budgets.ClientRate == 0) {
    Connections.clear();
  } else {
    for (auto& [connection, bucket] : Connections) rebudget(bucket, budgets.ClientRate);
  }
  InForce = budgets;
}

void TBandwidthLedger::FillAll(TClock::time_point now) {
  if (now <= FilledTo) return;
  const double seconds = std::chrono::duration<double>(now - FilledTo).count();
  FilledTo = now;
  Fill(Server, seconds);
  for (TBucket& site : Sites) Fill(site, seconds);
  for (auto& [connection, bucket] : Connections) Fill(bucket, seconds);
}

TBandwidthLedger::TBuckets TBandwidthLedger::BucketsOf(const TPiece& piece,
                                                       std::optional<size_t> site) {
  TBuckets buckets{&Server, nullptr, nullptr};
  if (site) buckets[1] = &Sites[*site];
  if (InForce.ClientRate != 0) {
    auto [entry, added] = Connections.try_emplace(piece.Connection);
    if (added) entry->second = {BurstOf(InForce.ClientRate), InForce.ClientRate};
    buckets[2] = &entry->second;
  }
  return buckets;
}

bool TBandwidthLedger::Fits(const TPiece& piece, std::optional<size_t> site) {
  const TBuckets buckets = BucketsOf(piece, site);
  return std::all_of(buckets.begin(), buckets.end(), [&](const TBucket* bucket) {
    return bucket == nullptr || Holds(*bucket, piece.Bytes);
  });
}

void TBandwidthLedger::Take(const TPiece& piece, std::optional<size_t> site) {
  for (TBucket* bucket : BucketsOf(piece, site)) {
    if (bucket != nullptr && bucket->Rate != 0) bucket->Bytes -= static_cast<double>(piece.Bytes);
  }
}

std::optional<TBandwidthLedger::TTicket> TBandwidthLedger::Ask(const TPiece& piece,
                                                               TClock::time_point now) {
  FillAll(now);
  const std::optional<size_t> site = SiteOf(InForce.Sites, piece.Client);
  if (!SomeoneAhead(piece, site) && Fits(piece, site)) {
    Take(piece, site);
    return std::nullopt;
  }
  Queue.push_back({NextTicket, piece, site});
  CountWaiting(Queue.back(), 1);
  return NextTicket++;
}

// Lists go before files; a piece outside every budgeted site of the waiting
// ones, with no server budget, waits for nobody.
bool TBandwidthLedger::SomeoneAhead(const TPiece& piece, std::optional<size_t> site) const {
  const auto before = [&piece](const TWaitingCount& count) {
    return piece.List ? count.Lists > 0 : count.All > 0;
  };
  return (Server.Rate != 0 && before(Waiters)) || (site && before(SiteWaiters[*site]));
}

void TBandwidthLedger::CountWaiting(const TWaiting& waiting, int step) {
  const auto count = [&](TWaitingCount& counted) {
    counted.All += static_cast<size_t>(step);
    if (waiting.Piece.List) counted.Lists += static_cast<size_t>(step);
  };
  count(Waiters);
  if (waiting.Site) count(SiteWaiters[*waiting.Site]);
}

void TBandwidthLedger::Release(bool lists, std::vector<TTicket>& granted) {
  for (auto waiting = Queue.begin(); waiting != Queue.end();) {
    // Once the server's budget is spent nothing more fits this time.
    if (!Holds(Server, 1)) return;
    if (waiting->Piece.List == lists && Fits(waiting->Piece, waiting->Site)) {
      Take(waiting->Piece, waiting->Site);
      granted.push_back(waiting->Ticket);
      CountWaiting(*waiting, -1);
      waiting = Queue.erase(waiting);
    } else {
      ++waiting;
    }
  }
}

std::vector<TBandwidthLedger::TTicket> TBandwidthLedger::Advance(TClock::time_point now) {
  FillAll(now);
  std::vector<TTicket> granted;
  Release(true, granted);
  Release(false, granted);
  return granted;
}

void TBandwidthLedger::Cancel(TTicket ticket) {
  const auto waiting = std::find_if(Queue.begin(), Queue.end(),
                                    [ticket](const TWaiting& w) { return w.Ticket == ticket; });
  if (waiting == Queue.end()) return;
  CountWaiting(*waiting, -1);
  Queue.erase(waiting);
}

void TBandwidthLedger::Forget(uint64_t connection) { Connections.erase(connection); }

}  // namespace zv

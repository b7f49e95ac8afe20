/*
 * Shares out reply bytes through token buckets that refill from the time each caller passes in.
 * Ask takes a piece's bytes at once or queues it under a ticket; Advance later walks the queue in
 * order and takes the bytes of the pieces that fit. Both refill first and pick a piece's buckets
 * by the same method. Queue, Places and the waiting counts describe the same pieces and must
 * change together.
 */
#include "traffic/BandwidthLedger.h"

#include <algorithm>

namespace zv {
namespace {

double BurstOf(uint64_t rate) {
  return static_cast<double>(rate) *
         std::chrono::duration<double>(TBandwidthLedger::kBurst).count();
}

}  // namespace

TBandwidthLedger::TBandwidthLedger(const TBudgetSettings& budgets, TClock::time_point now)
    : FilledTo(now) {
  SetBudgets(budgets, now);
}

uint64_t TBandwidthLedger::PieceLimit(uint64_t rate) {
  // A rate of 1,000,000 gives 15,000 / 2 = 7,500 bytes; a rate of 100 gives 1 / 2 = 0 in whole
  // numbers, which max raises to 1.
  return std::max<uint64_t>(1, static_cast<uint64_t>(BurstOf(rate)) / kPiecesPerBurst);
}

void TBandwidthLedger::Fill(TBucket& bucket, double seconds) {
  if (bucket.Rate == 0) return;
  bucket.Bytes =
      std::min(BurstOf(bucket.Rate), bucket.Bytes + static_cast<double>(bucket.Rate) * seconds);
}

// Below 4 bytes per burst a piece of one byte is larger than a quarter of it:
// it goes once the bucket is full.
bool TBandwidthLedger::Holds(const TBucket& bucket, uint64_t bytes) {
  // At a rate of 50 the burst is 0.75 bytes: a piece of one byte goes at 0.75 and leaves the
  // bucket at -0.25, which later fills make up.
  return bucket.Rate == 0 ||
         bucket.Bytes >= std::min(static_cast<double>(bytes), BurstOf(bucket.Rate));
}

// A new budget starts full, an old one keeps what it holds, within the new burst.
void TBandwidthLedger::Rebudget(TBucket& bucket, uint64_t rate) {
  // The old rate is tested before it is overwritten: what a bucket holds without a rate means
  // nothing, so it is set anew when a rate comes.
  if (bucket.Rate == 0) bucket.Bytes = BurstOf(rate);
  bucket.Rate = rate;
  if (rate != 0) bucket.Bytes = std::min(bucket.Bytes, BurstOf(rate));
}

uint64_t TBandwidthLedger::PieceFor(const TPiece& piece) const {
  uint64_t most = piece.Bytes;
  const auto keep = [&most](uint64_t rate) {
    if (rate != 0) most = std::min(most, PieceLimit(rate));
  };
  keep(InForce.MaxRate);
  keep(InForce.ClientRate);
  // Applied even when no file waits now: BucketsOf chooses anew at each Advance, so a waiting list
  // piece may come to draw on ListShare.
  if (piece.List) keep(InForce.MaxRate / 2);
  if (const std::optional<size_t> site = SiteOf(InForce.Sites, piece.Client)) {
    keep(InForce.Sites[*site].Rate);
  }
  return std::max<uint64_t>(1, most);
}

void TBandwidthLedger::SetBudgets(const TBudgetSettings& budgets, TClock::time_point now) {
  // The time up to `now` is credited at the old rates before any rate changes.
  FillAll(now);
  Rebudget(Server, budgets.MaxRate);
  Rebudget(ListShare, budgets.MaxRate / 2);
  std::vector<TBucket> sites(budgets.Sites.size());
  for (size_t i = 0; i < sites.size(); ++i) {
    // A site that stays keeps its bucket.
    for (size_t old = 0; old < InForce.Sites.size() && old < Sites.size(); ++old) {
      // Matched by prefix, as a site's index can differ between the lists; InForce must still hold
      // the old budgets here.
      if (InForce.Sites[old].Prefix == budgets.Sites[i].Prefix) sites[i] = Sites[old];
    }
    Rebudget(sites[i], budgets.Sites[i].Rate);
  }
  Sites = std::move(sites);
  if (budgets.MaxRate == 0 && budgets.ClientRate == 0 && budgets.Sites.empty()) {
    Flows.clear();
  } else {
    for (auto& [connection, flow] : Flows) {
      if (flow.Own.Rate != 0 || budgets.ClientRate != 0) Rebudget(flow.Own, budgets.ClientRate);
    }
  }
  InForce = budgets;
  // Waiting pieces count in the sites of the new budgets, no larger than they let go.
  SiteWaiters.assign(Sites.size(), {});
  Waiters = {};
  for (auto& [place, waiting] : Queue) {
    waiting.Site = SiteOf(InForce.Sites, waiting.Piece.Client);
    // PieceFor starts from the bytes still asked, so a waiting piece can shrink but not grow:
    // 7,500 becomes 3,750 when its only rate falls from 1,000,000 to 500,000, and stays so if the
    // rate rises again.
    waiting.Piece.Bytes = PieceFor(waiting.Piece);
    CountWaiting(waiting, 1);
  }
}

void TBandwidthLedger::FillAll(TClock::time_point now) {
  if (now <= FilledTo) return;
  const double seconds = std::chrono::duration<double>(now - FilledTo).count();
  FilledTo = now;
  Fill(Server, seconds);
  Fill(ListShare, seconds);
  for (TBucket& site : Sites) Fill(site, seconds);
  for (auto& [connection, flow] : Flows) Fill(flow.Own, seconds);
}

TBandwidthLedger::TBuckets TBandwidthLedger::BucketsOf(const TPiece& piece,
                                                       std::optional<size_t> site) {
  TBuckets buckets{&Server, nullptr, nullptr, nullptr};
  if (site) buckets[1] = &Sites[*site];
  if (InForce.ClientRate != 0) {
    // Made on first use and filled below; later insertions into an unordered_map do not move its
    // elements, so the pointer stays good.
    auto [entry, added] = Flows.try_emplace(piece.Connection);
    if (entry->second.Own.Rate == 0) Rebudget(entry->second.Own, InForce.ClientRate);
    buckets[2] = &entry->second.Own;
  }
  if (piece.List && FilesWait()) buckets[3] = &ListShare;
  return buckets;
}

TBandwidthLedger::TPlace TBandwidthLedger::PlaceOf(const TPiece& piece,
                                                   std::optional<size_t> site) {
  const double sharedBurst =
      std::max(BurstOf(Server.Rate), site ? BurstOf(Sites[*site].Rate) : 0.0);
  if (sharedBurst == 0) return {!piece.List, 0, NextTicket};
  TFlow& flow = Flows[piece.Connection];
  // A burst below the pieces going now: ahead of those that run free, owed no more.
  flow.Served = std::max(flow.Served, ServedNow - sharedBurst);
  return {!piece.List, flow.Served, NextTicket};
}

void TBandwidthLedger::Take(const TPiece& piece, std::optional<size_t> site, double served) {
  for (TBucket* bucket : BucketsOf(piece, site)) {
    if (bucket != nullptr && bucket->Rate != 0) bucket->Bytes -= static_cast<double>(piece.Bytes);
  }
  const auto flow = Flows.find(piece.Connection);
  if (flow == Flows.end()) return;
  flow->second.Served += static_cast<double>(piece.Bytes);
  ServedNow = std::max(ServedNow, served);
}

std::optional<TBandwidthLedger::TTicket> TBandwidthLedger::Ask(const TPiece& piece,
                                                               TClock::time_point now) {
  FillAll(now);
  const std::optional<size_t> site = SiteOf(InForce.Sites, piece.Client);
  const TPlace place = PlaceOf(piece, site);
  const TBuckets buckets = BucketsOf(piece, site);
  const bool fits = std::all_of(buckets.begin(), buckets.end(), [&](const TBucket* bucket) {
    return bucket == nullptr || Holds(*bucket, piece.Bytes);
  });
  // Fitting is not enough: a small newcomer would otherwise pass a larger piece waiting on a
  // budget they share.
  if (fits && !SomeoneAhead(piece, site)) {
    Take(piece, site, place.Served);
    return std::nullopt;
  }
  const auto [entry, added] = Queue.emplace(place, TWaiting{piece, site});
  Places.emplace(place.Ticket, place);
  CountWaiting(entry->second, 1);
  return NextTicket++;
}

// Lists go before files; a piece outside every budgeted site of the waiting
// ones, with no server budget, waits for nobody.
bool TBandwidthLedger::SomeoneAhead(const TPiece& piece, std::optional<size_t> site) const {
  const auto before = [&piece](const TWaitingCount& count) {
    return piece.List ? count.Lists > 0 : count.All > 0;
  };
  // Under a server budget, a waiter held back only by its own connection's budget counts too; the
  // newcomer then queues, and Advance lets it pass that waiter.
  return (Server.Rate != 0 && before(Waiters)) || (site && before(SiteWaiters[*site]));
}

void TBandwidthLedger::CountWaiting(const TWaiting& waiting, int step) {
  const auto count = [&](TWaitingCount& counted) {
    // A step of -1 becomes the largest size_t, and unsigned addition wraps, so 5 goes to 4.
    counted.All += static_cast<size_t>(step);
    if (waiting.Piece.List) counted.Lists += static_cast<size_t>(step);
  };
  count(Waiters);
  if (waiting.Site) count(SiteWaiters[*waiting.Site]);
}

// In the queue's order; a piece that does not fit marks the buckets it found
// short, and no later piece may draw on those this time, so that a smaller
// piece never passes a larger one on a budget they share.
std::vector<TBandwidthLedger::TGrant> TBandwidthLedger::Advance(TClock::time_point now) {
  FillAll(now);
  std::vector<TGrant> granted;
  std::vector<const TBucket*> shortOnes;
  const auto isShort = [&shortOnes](const TBucket* bucket) {
    return bucket != nullptr &&
           std::find(shortOnes.begin(), shortOnes.end(), bucket) != shortOnes.end();
  };
  for (auto entry = Queue.begin(); entry != Queue.end() && !isShort(&Server);) {
    const auto& [place, waiting] = *entry;
    const TBuckets buckets = BucketsOf(waiting.Piece, waiting.Site);
    if (std::any_of(buckets.begin(), buckets.end(), isShort)) {
      ++entry;
      continue;
    }
    bool fits = true;
    for (const TBucket* bucket : buckets) {
      // The remaining buckets are tested even after one falls short, so each short one is marked
      // for the pieces behind.
      if (bucket == nullptr || Holds(*bucket, waiting.Piece.Bytes)) continue;
      shortOnes.push_back(bucket);
      fits = false;
    }
    if (!fits) {
      ++entry;
      continue;
    }
    Take(waiting.Piece, waiting.Site, place.Served);
    granted.push_back({place.Ticket, waiting.Piece.Bytes});
    CountWaiting(waiting, -1);
    Places.erase(place.Ticket);
    // `place` and `waiting` refer into this entry, so it is erased last.
    entry = Queue.erase(entry);
  }
  return granted;
}

void TBandwidthLedger::Cancel(TTicket ticket) {
  const auto place = Places.find(ticket);
  if (place == Places.end()) return;
  // A queued place does not change when its connection's count rises, so the copy in Places still
  // finds it.
  const auto waiting = Queue.find(place->second);
  CountWaiting(waiting->second, -1);
  Queue.erase(waiting);
  Places.erase(place);
}

void TBandwidthLedger::Forget(uint64_t connection) { Flows.erase(connection); }

}  // namespace zv

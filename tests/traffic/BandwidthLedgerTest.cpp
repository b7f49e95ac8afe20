// The budgets on made-up time, where the clock cannot lie: flows that ask for
// one piece after another, as connections sending a large file do, and what
// each budget lets through in every window of a second.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "traffic/BandwidthLedger.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using TClock = TBandwidthLedger::TClock;

// What a sender asks for at most: its sendfile piece.
constexpr uint64_t kWanted = uint64_t{1} << 20;
constexpr auto kTick = 5ms;

TAddressBytes Client(uint8_t a, uint8_t b) { return MappedAddress({10, a, b, 1}); }

// Flows that each ask for their next piece as soon as the last one may leave,
// the ledger advanced every tick, and every piece that left with its time.
struct TFlows {
  TBandwidthLedger Ledger;
  TClock::time_point Now{};
  struct TFlow {
    TBandwidthLedger::TPiece Piece;
    std::optional<TBandwidthLedger::TTicket> Waiting;
    bool Stopped = false;
  };
  struct TSent {
    TClock::time_point At;
    size_t Flow;
    uint64_t Bytes;
  };
  std::vector<TFlow> Flows;
  std::vector<TSent> Sent;

  explicit TFlows(const TBudgetSettings& budgets) : Ledger(budgets, TClock::time_point{}) {}

  // Adds `count` flows from `client` on (the last byte counting up); returns the first's index.
  size_t Add(size_t count, TAddressBytes client, bool list = false) {
    const size_t first = Flows.size();
    for (size_t i = 0; i < count; ++i, ++client[15]) {
      Flows.push_back({.Piece = {.Connection = Flows.size() + 1, .Client = client, .List = list}});
    }
    return first;
  }
  void Stop(size_t flow) {
    if (Flows[flow].Waiting) Ledger.Cancel(*Flows[flow].Waiting);
    Flows[flow] = {.Stopped = true};
  }
  void AskAll() {
    for (size_t i = 0; i < Flows.size(); ++i) {
      TFlow& flow = Flows[i];
      if (flow.Waiting || flow.Stopped) continue;
      flow.Piece.Bytes = kWanted;
      flow.Piece.Bytes = Ledger.PieceFor(flow.Piece);
      flow.Waiting = Ledger.Ask(flow.Piece, Now);
      if (!flow.Waiting) Sent.push_back({Now, i, flow.Piece.Bytes});
    }
  }
  void Run(std::chrono::milliseconds length) {
    const TClock::time_point end = Now + length;
    AskAll();
    while (Now < end) {
      Now += kTick;
      for (const TBandwidthLedger::TGrant grant : Ledger.Advance(Now)) {
        for (size_t i = 0; i < Flows.size(); ++i) {
          if (Flows[i].Waiting != grant.Ticket) continue;
          Flows[i].Waiting.reset();
          Sent.push_back({Now, i, grant.Bytes});
        }
      }
      AskAll();
    }
  }

  // The bytes of flows [from, to) that left in [start, start + length).
  uint64_t Bytes(TClock::time_point start, std::chrono::milliseconds length, size_t from = 0,
                 size_t to = SIZE_MAX) const {
    uint64_t bytes = 0;
    for (const TSent& sent : Sent) {
      if (sent.At >= start && sent.At < start + length && sent.Flow >= from && sent.Flow < to) {
        bytes += sent.Bytes;
      }
    }
    return bytes;
  }
  // The least and the most of flows [from, to) in any window of a second
  // starting from `start` to one second before the last time run.
  std::pair<uint64_t, uint64_t> SecondRange(TClock::time_point start, size_t from = 0,
                                            size_t to = SIZE_MAX) const {
    uint64_t least = UINT64_MAX;
    uint64_t most = 0;
    for (auto at = start; at + 1s <= Now; at += kTick) {
      const uint64_t bytes = Bytes(at, 1000ms, from, to);
      least = std::min(least, bytes);
      most = std::max(most, bytes);
    }
    return {least, most};
  }
};

constexpr TClock::time_point At(std::chrono::milliseconds since) {
  return TClock::time_point{} + since;
}

// Every second-long window from `start` on carries at most 2 % over `rate`,
// and those from `fullFrom` on at least 98 % of it.
void ExpectHeld(const TFlows& flows, uint64_t rate, TClock::time_point start,
                TClock::time_point fullFrom, size_t from = 0, size_t to = SIZE_MAX) {
  const uint64_t most = flows.SecondRange(start, from, to).second;
  const uint64_t least = flows.SecondRange(fullFrom, from, to).first;
  EXPECT_LE(most, rate * 102 / 100) << "at most " << rate * 102 / 100;
  EXPECT_GE(least, rate * 98 / 100) << "at least " << rate * 98 / 100;
}

// The largest share of flows [from, to) over the smallest, from `start` to the
// end of the run.
double Spread(const TFlows& flows, TClock::time_point start, size_t from, size_t to) {
  const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(flows.Now - start);
  uint64_t least = UINT64_MAX;
  uint64_t most = 0;
  for (size_t i = from; i < to; ++i) {
    const uint64_t bytes = flows.Bytes(start, length, i, i + 1);
    least = std::min(least, bytes);
    most = std::max(most, bytes);
  }
  return least == 0 ? 1e9 : static_cast<double>(most) / static_cast<double>(least);
}

// From 10 kB/s up, the server's and a connection's budget hold to 2 % in every
// window of a second, the first one after the start included.
TEST(BandwidthLedger, EveryBudgetHoldsEverySecondAtAnyRate) {
  for (const uint64_t rate : {10'000ULL, 100'000ULL, 1'000'000ULL, 100'000'000ULL}) {
    SCOPED_TRACE(rate);
    TFlows server({.MaxRate = rate});
    server.Add(4, Client(0, 1));
    server.Run(3s);
    ExpectHeld(server, rate, At(0ms), At(0ms));

    TFlows perClient({.ClientRate = rate});
    perClient.Add(2, Client(0, 1));
    perClient.Run(3s);
    for (size_t i = 0; i < 2; ++i) ExpectHeld(perClient, rate, At(0ms), At(0ms), i, i + 1);

    // A site's, with a server budget above it.
    TFlows site({.MaxRate = 4 * rate, .Sites = {{ParseAddressPrefix("10.1.0.0/16"), rate}}});
    site.Add(3, Client(1, 1));
    site.Run(3s);
    ExpectHeld(site, rate, At(0ms), At(0ms));
  }
}

TEST(BandwidthLedger, NewBudgetsHoldFromTheMomentTheyAreSet) {
  for (const auto& [before, after] :
       {std::pair{8'000'000ULL, 10'000ULL}, std::pair{10'000ULL, 100'000ULL},
        std::pair{1'000'000ULL, 100'000ULL}}) {
    SCOPED_TRACE(testing::Message() << before << " to " << after);
    TFlows flows({.MaxRate = before, .ClientRate = before * 2});
    flows.Add(4, Client(0, 1));
    flows.Run(2s);
    flows.Ledger.SetBudgets({.MaxRate = after, .ClientRate = after * 2}, flows.Now);
    flows.Run(3s);
    // Pieces that left at the moment of the change did under the old budgets.
    ExpectHeld(flows, after, At(2000ms) + 1us, At(2000ms) + 1us);
  }
  TFlows flows({.MaxRate = 8'000'000});
  flows.Add(4, Client(0, 1));
  flows.Run(1s);
  // Lifted, nothing waits any more.
  flows.Ledger.SetBudgets({}, flows.Now);
  EXPECT_EQ(flows.Ledger.Advance(flows.Now).size(), 4u);
  EXPECT_FALSE(flows.Ledger.Ask(flows.Flows[0].Piece, flows.Now));
}

TEST(BandwidthLedger, TwentyTransfersShareTheServersBudgetEvenly) {
  constexpr uint64_t kRate = 10'000'000;
  TFlows flows({.MaxRate = kRate});
  flows.Add(20, Client(0, 1));
  flows.Run(5s);
  ExpectHeld(flows, kRate, At(0ms), At(0ms));
  EXPECT_LE(Spread(flows, At(1000ms), 0, 20), 1.05);
}

// Max-min: the clients a site's budget holds get that budget, the others share
// the rest of the server's evenly; a site whose budget is more than its fair
// share is no different from the others.
TEST(BandwidthLedger, ASiteAmongOthersSharesMaxMinFairly) {
  const TBudgetSettings budgets{.MaxRate = 6'000'000, .Sites = ParseSiteRates("10.1.0.0/16 2MB")};
  struct TCase {
    size_t Inside;
    uint64_t InsideGets;  // together, per second
    uint64_t EachOutsideGets;
  };
  for (const TCase& c : {TCase{1, 1'200'000, 1'200'000}, TCase{4, 2'000'000, 1'000'000}}) {
    SCOPED_TRACE(c.Inside);
    TFlows flows(budgets);
    flows.Add(c.Inside, Client(1, 1));
    const size_t outside = flows.Add(4, Client(2, 1));
    flows.Run(4s);
    for (const auto start : {At(1000ms), At(2000ms), At(3000ms)}) {
      const auto inside = static_cast<double>(flows.Bytes(start, 1000ms, 0, outside));
      EXPECT_NEAR(inside, static_cast<double>(c.InsideGets), 0.05 * c.InsideGets);
      for (size_t i = outside; i < flows.Flows.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(flows.Bytes(start, 1000ms, i, i + 1)),
                    static_cast<double>(c.EachOutsideGets), 0.1 * c.EachOutsideGets);
      }
      EXPECT_LE(Spread(flows, start, outside, flows.Flows.size()), 1.2);
      EXPECT_LE(Spread(flows, start, 0, outside), 1.2);
    }
    ExpectHeld(flows, 6'000'000, At(0ms), At(0ms));
  }
}

TEST(BandwidthLedger, ASiteBudgetHoldsItsClientsOnlyAndTheOthersRunFree) {
  TFlows flows({.Sites = ParseSiteRates("10.1.0.0/16 2MB")});
  flows.Add(5, Client(1, 1));
  const size_t outside = flows.Add(1, Client(2, 1));
  flows.Run(3s);
  ExpectHeld(flows, 2'000'000, At(0ms), At(0ms), 0, outside);
  EXPECT_LE(Spread(flows, At(1000ms), 0, outside), 1.05);
  // The outside flow never waits: its whole piece leaves at every tick.
  EXPECT_EQ(flows.Bytes(At(0ms), 3000ms, outside, outside + 1), (3s / kTick) * kWanted);
}

TEST(BandwidthLedger, AConnectionHeldByItsOwnBudgetLeavesTheRestToTheOthers) {
  TFlows flows({.MaxRate = 10'000'000, .ClientRate = 1'000'000});
  flows.Add(3, Client(0, 1));
  flows.Run(3s);
  // Three of 1 MB/s each leave most of the server's budget unused.
  for (size_t i = 0; i < 3; ++i) ExpectHeld(flows, 1'000'000, At(0ms), At(0ms), i, i + 1);
  flows.Ledger.SetBudgets({.MaxRate = 10'000'000, .ClientRate = 5'000'000}, flows.Now);
  flows.Run(3s);
  // Now 15 MB/s are wanted: the server's budget binds, shared evenly.
  ExpectHeld(flows, 10'000'000, At(3000ms), At(3000ms));
  EXPECT_LE(Spread(flows, At(4000ms), 0, 3), 1.05);
}

// Lists go first, but take at most half of the server's budget while file data
// waits; alone they take all of it.
TEST(BandwidthLedger, ListsGoFirstButLeaveHalfTheBudgetToWaitingFiles) {
  constexpr uint64_t kRate = 1'000'000;
  TFlows flows({.MaxRate = kRate});
  flows.Add(4, Client(0, 1), true);
  flows.Run(2s);
  ExpectHeld(flows, kRate, At(0ms), At(0ms));
  const size_t files = flows.Add(2, Client(0, 9));
  flows.Run(3s);
  ExpectHeld(flows, kRate, At(2000ms), At(2000ms));
  ExpectHeld(flows, kRate / 2, At(2000ms), At(2000ms), 0, files);
  // Once the lists are done, the files take it all.
  for (size_t i = 0; i < files; ++i) flows.Stop(i);
  flows.Run(2s);
  ExpectHeld(flows, kRate, At(5000ms), At(5000ms), files, flows.Flows.size());
}

TEST(BandwidthLedger, AListGoesBeforeWaitingFilesAndACancelledPieceFreesItsPlace) {
  TBandwidthLedger ledger({.MaxRate = 1'000'000}, TClock::time_point{});
  TClock::time_point now{};
  const uint64_t piece = TBandwidthLedger::PieceLimit(1'000'000);
  const TBandwidthLedger::TPiece file{.Connection = 1, .Client = Client(0, 1), .Bytes = piece};
  const TBandwidthLedger::TPiece list{
      .Connection = 2, .Client = Client(0, 2), .Bytes = piece, .List = true};
  for (uint64_t i = 0; i < TBandwidthLedger::kPiecesPerBurst; ++i) {
    ASSERT_FALSE(ledger.Ask(file, now));  // the burst
  }
  const auto fileTicket = ledger.Ask(file, now);
  const auto listTicket = ledger.Ask(list, now);
  ASSERT_TRUE(fileTicket && listTicket);
  now += 8ms;  // enough for one piece
  EXPECT_EQ(ledger.Advance(now), (std::vector<TBandwidthLedger::TGrant>{{*listTicket, piece}}));
  now += 8ms;
  EXPECT_EQ(ledger.Advance(now), (std::vector<TBandwidthLedger::TGrant>{{*fileTicket, piece}}));

  const auto cancelled = ledger.Ask(file, now);
  const auto next = ledger.Ask(list, now);
  ASSERT_TRUE(cancelled && next);
  ledger.Cancel(*cancelled);
  EXPECT_EQ(ledger.WaitingCount(), 1u);
  now += 8ms;
  EXPECT_EQ(ledger.Advance(now), (std::vector<TBandwidthLedger::TGrant>{{*next, piece}}));
  EXPECT_FALSE(ledger.Waiting());
}

// A piece asked for under a high rate and still waiting when a low one comes
// leaves no larger than the low one lets go.
TEST(BandwidthLedger, AWaitingPieceShrinksToANewSmallerBudget) {
  TBandwidthLedger ledger({.MaxRate = 100'000'000}, TClock::time_point{});
  TBandwidthLedger::TPiece piece{.Connection = 1, .Client = Client(0, 1), .Bytes = kWanted};
  piece.Bytes = ledger.PieceFor(piece);
  while (!ledger.Ask(piece, TClock::time_point{})) {
  }
  ledger.SetBudgets({.MaxRate = 10'000}, TClock::time_point{});
  std::vector<TBandwidthLedger::TGrant> granted;
  for (auto now = At(0ms); granted.empty(); now += kTick) granted = ledger.Advance(now);
  EXPECT_EQ(granted.front().Bytes, TBandwidthLedger::PieceLimit(10'000));
}

}  // namespace
}  // namespace zv

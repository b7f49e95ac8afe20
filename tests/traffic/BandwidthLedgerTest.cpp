// The budgets on made-up time: flows that ask for one piece after another, as
// connections sending a large file do, and what each budget lets through.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "traffic/BandwidthLedger.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using TClock = TBandwidthLedger::TClock;

constexpr uint64_t kPiece = 64 * 1024;
constexpr auto kTick = 5ms;

TAddressBytes Client(uint8_t a, uint8_t b) { return MappedAddress({10, a, b, 1}); }

// Flows that each ask for their next piece as soon as the last one may leave,
// one piece per tick at most (what a socket takes in a tick), and the bytes
// each got per second.
struct TFlows {
  TBandwidthLedger Ledger;
  TClock::time_point Now{};
  struct TFlow {
    TBandwidthLedger::TPiece Piece;
    std::optional<TBandwidthLedger::TTicket> Waiting;
    std::vector<uint64_t> PerSecond;
  };
  std::vector<TFlow> Flows;
  TClock::time_point Start{};

  explicit TFlows(const TBudgetSettings& budgets) : Ledger(budgets, TClock::time_point{}) {}

  // Each flow asks for pieces as the sender will: at most kPiece, at most what
  // its budgets take in their burst.
  void Add(TAddressBytes client, bool list = false) {
    TFlow flow;
    flow.Piece = {.Connection = Flows.size() + 1,
                  .Client = client,
                  .Bytes = Ledger.PieceFor(client, kPiece),
                  .List = list};
    Flows.push_back(std::move(flow));
  }
  void Count(TFlow& flow) {
    const auto second = static_cast<size_t>((Now - Start) / 1s);
    if (flow.PerSecond.size() <= second) flow.PerSecond.resize(second + 1);
    flow.PerSecond[second] += flow.Piece.Bytes;
  }
  // Each flow that waits for nothing asks for its next piece.
  void AskAll() {
    for (TFlow& flow : Flows) {
      if (flow.Waiting) continue;
      flow.Waiting = Ledger.Ask(flow.Piece, Now);
      if (!flow.Waiting) Count(flow);
    }
  }
  void Run(std::chrono::milliseconds length) {
    const TClock::time_point end = Now + length;
    AskAll();
    while (Now < end) {
      Now += kTick;
      for (const TBandwidthLedger::TTicket ticket : Ledger.Advance(Now)) {
        for (TFlow& flow : Flows) {
          if (flow.Waiting == ticket) {
            flow.Waiting.reset();
            Count(flow);
          }
        }
      }
      AskAll();
    }
  }
  uint64_t Second(size_t second) const {
    uint64_t total = 0;
    for (const TFlow& flow : Flows) {
      if (second < flow.PerSecond.size()) total += flow.PerSecond[second];
    }
    return total;
  }
  uint64_t Total(const TFlow& flow) const {
    uint64_t total = 0;
    for (const uint64_t bytes : flow.PerSecond) total += bytes;
    return total;
  }
};

void ExpectWithinBudget(const TFlows& flows, uint64_t rate, size_t seconds) {
  for (size_t second = 1; second < seconds; ++second) {
    const uint64_t sent = flows.Second(second);
    EXPECT_LE(sent, rate * 102 / 100 + kPiece) << "second " << second;
    EXPECT_GE(sent, rate * 95 / 100) << "second " << second;
  }
}

void ExpectFair(const TFlows& flows, size_t from, size_t to) {
  uint64_t least = UINT64_MAX;
  uint64_t most = 0;
  for (size_t i = from; i < to; ++i) {
    least = std::min(least, flows.Total(flows.Flows[i]));
    most = std::max(most, flows.Total(flows.Flows[i]));
  }
  EXPECT_GT(least, 0u);
  EXPECT_LE(most - least, most / 5) << "fastest " << most << ", slowest " << least;
}

TEST(BandwidthLedger, TwentyTransfersShareTheServersBudgetEvenly) {
  constexpr uint64_t kRate = 10'000'000;
  TFlows flows({.MaxRate = kRate});
  for (uint8_t i = 0; i < 20; ++i) flows.Add(Client(0, i));
  flows.Run(10s);
  ExpectWithinBudget(flows, kRate, 10);
  ExpectFair(flows, 0, 20);
}

TEST(BandwidthLedger, ASiteSharesItsBudgetAndClientsOutsideAreNotHeldBack) {
  constexpr uint64_t kSiteRate = 2'000'000;
  TFlows flows({.Sites = ParseSiteRates("10.1.0.0/16 2MB")});
  for (uint8_t i = 0; i < 5; ++i) flows.Add(Client(1, i));  // inside
  flows.Add(Client(2, 0));                                  // outside
  flows.Run(3s);
  const uint64_t inside = flows.Second(1) - flows.Flows[5].PerSecond[1];
  EXPECT_LE(inside, kSiteRate * 102 / 100 + kPiece);
  EXPECT_GE(inside, kSiteRate * 95 / 100);
  ExpectFair(flows, 0, 5);
  // The outside flow never waits: a piece leaves at every tick.
  EXPECT_EQ(flows.Total(flows.Flows[5]), (3s / kTick + 1) * kPiece);
}

TEST(BandwidthLedger, AClientRateHoldsEachConnectionAndTheRestGoesToTheOthers) {
  TFlows flows({.MaxRate = 10'000'000, .Sites = ParseSiteRates("10.9.0.0/16 1MB")});
  flows.Add(Client(9, 1));  // held to 1 MB/s by its site
  for (uint8_t i = 0; i < 3; ++i) flows.Add(Client(0, i));
  flows.Run(5s);
  ExpectWithinBudget(flows, 10'000'000, 5);
  EXPECT_LE(flows.Flows[0].PerSecond[2], 1'000'000u * 102 / 100 + kPiece);
  // Max-min: the three others share what the held one leaves, about 3 MB/s each.
  ExpectFair(flows, 1, 4);
  EXPECT_GE(flows.Flows[1].PerSecond[2], 2'700'000u);

  TFlows perClient({.ClientRate = 500'000});
  EXPECT_EQ(perClient.Ledger.PieceFor(Client(0, 1), kPiece), TBandwidthLedger::PieceLimit(500'000));
  perClient.Add(Client(0, 1));
  perClient.Add(Client(0, 2));
  perClient.Run(3s);
  for (const auto& flow : perClient.Flows) {
    EXPECT_LE(flow.PerSecond[1], 500'000u * 102 / 100 + kPiece);
    EXPECT_GE(flow.PerSecond[1], 500'000u * 95 / 100);
  }
}

TEST(BandwidthLedger, NewBudgetsHoldFromTheMomentTheyAreSet) {
  TFlows flows({.MaxRate = 8'000'000});
  for (uint8_t i = 0; i < 4; ++i) flows.Add(Client(0, i));
  flows.Run(2s);
  flows.Ledger.SetBudgets({.MaxRate = 4'000'000}, flows.Now);
  flows.Run(3s);
  EXPECT_GE(flows.Second(1), 8'000'000u * 95 / 100);
  EXPECT_LE(flows.Second(2), 4'000'000u * 102 / 100 + kPiece);
  EXPECT_GE(flows.Second(3), 4'000'000u * 95 / 100);
  // Lifted, nothing waits any more.
  flows.Ledger.SetBudgets({}, flows.Now);
  EXPECT_EQ(flows.Ledger.Advance(flows.Now).size(), 4u);
  EXPECT_FALSE(flows.Ledger.Ask(flows.Flows[0].Piece, flows.Now));
}

TEST(BandwidthLedger, ListsGoFirstAndACancelledPieceFreesItsPlace) {
  TBandwidthLedger ledger({.MaxRate = 1'000'000}, TClock::time_point{});
  TClock::time_point now{};
  const TBandwidthLedger::TPiece file{.Connection = 1, .Client = Client(0, 1), .Bytes = 20'000};
  const TBandwidthLedger::TPiece list{
      .Connection = 2, .Client = Client(0, 2), .Bytes = 20'000, .List = true};
  ASSERT_FALSE(ledger.Ask(file, now));  // the burst, 20 kB, is there
  const auto fileTicket = ledger.Ask(file, now);
  const auto listTicket = ledger.Ask(list, now);
  ASSERT_TRUE(fileTicket && listTicket);
  now += 20ms;  // enough for one piece
  EXPECT_EQ(ledger.Advance(now), std::vector{*listTicket});
  now += 20ms;
  EXPECT_EQ(ledger.Advance(now), std::vector{*fileTicket});

  const auto cancelled = ledger.Ask(file, now);
  const auto next = ledger.Ask(list, now);
  ASSERT_TRUE(cancelled && next);
  ledger.Cancel(*cancelled);
  EXPECT_EQ(ledger.WaitingCount(), 1u);
  now += 20ms;
  EXPECT_EQ(ledger.Advance(now), std::vector{*next});
  EXPECT_FALSE(ledger.Waiting());
}

}  // namespace
}  // namespace zv

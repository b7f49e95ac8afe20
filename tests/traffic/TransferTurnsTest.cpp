// Transfer turns on made-up time: the order of the line, the places freed, a
// turn kept between two files and lent back after its hold, and limits changed
// while transfers run.

#include <gtest/gtest.h>

#include <vector>

#include "traffic/TransferTurns.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using TIds = TTransferTurns::TIds;
using TClock = TTransferTurns::TClock;

constexpr TClock::time_point At(std::chrono::milliseconds since) {
  return TClock::time_point{} + since;
}

TEST(TransferTurns, TheLineMovesInItsOrderAndALeaverGivesItsPlaceUp) {
  TTransferTurns turns(2);
  EXPECT_TRUE(turns.Begin(1, At(0ms)));
  EXPECT_TRUE(turns.Begin(2, At(0ms)));
  for (TTransferTurns::TId id = 3; id <= 6; ++id) EXPECT_FALSE(turns.Begin(id, At(0ms)));
  EXPECT_EQ(turns.Leave(4, At(0ms)), TIds{});  // leaves the line
  EXPECT_EQ(turns.Leave(1, At(0ms)), TIds{3});
  EXPECT_EQ(turns.Leave(2, At(0ms)), TIds{5});
  EXPECT_EQ(turns.Leave(42, At(0ms)), TIds{});  // unknown
  EXPECT_EQ(turns.RunningCount(), 2U);
  EXPECT_EQ(turns.WaitingCount(), 1U);
}

// Between two files a connection keeps its turn, for a moment; held for the
// hold while others wait, it gives it back after the file in flight and asks
// again at the end of the line.
TEST(TransferTurns, AKeptTurnGoesBackAfterTheHoldWhileOthersWait) {
  TTransferTurns turns(1, 10s);
  EXPECT_TRUE(turns.Begin(1, At(0ms)));
  EXPECT_EQ(turns.End(1, At(4000ms)), TIds{});  // nobody waits: kept
  EXPECT_EQ(turns.NextExpiry(), At(4000ms) + TTransferTurns::kGrace);
  EXPECT_TRUE(turns.Begin(1, At(4100ms)));  // the next file, within the grace
  EXPECT_FALSE(turns.Begin(2, At(5000ms)));
  EXPECT_EQ(turns.End(1, At(9000ms)), TIds{});  // held 9 s of 10: kept
  EXPECT_TRUE(turns.Begin(1, At(9100ms)));
  // Its file in flight is never cut: the turn goes once the file is done.
  EXPECT_EQ(turns.Expire(At(30000ms)), TIds{});
  EXPECT_EQ(turns.End(1, At(30000ms)), TIds{2});
  EXPECT_FALSE(turns.Begin(1, At(30050ms)));
  EXPECT_FALSE(turns.Begin(3, At(30060ms)));
  EXPECT_EQ(turns.End(2, At(41000ms)), TIds{1});
  EXPECT_EQ(turns.End(1, At(52000ms)), TIds{3});
}

TEST(TransferTurns, AnIdleTurnEndsAfterTheGraceOrAtOnceWhenItsHoldIsUp) {
  TTransferTurns turns(1, 10s);
  EXPECT_TRUE(turns.Begin(1, At(0ms)));
  EXPECT_EQ(turns.End(1, At(1000ms)), TIds{});
  EXPECT_FALSE(turns.Begin(2, At(1050ms)));
  EXPECT_EQ(turns.Expire(At(1199ms)), TIds{});
  EXPECT_EQ(turns.NextExpiry(), At(1200ms));
  EXPECT_EQ(turns.Expire(At(1200ms)), TIds{2});
  EXPECT_EQ(turns.NextExpiry(), std::nullopt);

  // Kept with its hold spent when another asks: the newcomer need not wait the grace.
  EXPECT_EQ(turns.End(2, At(11250ms)), TIds{});
  EXPECT_EQ(turns.Expire(At(11300ms)), TIds{});
  EXPECT_FALSE(turns.Begin(3, At(11300ms)));
  EXPECT_EQ(turns.NextExpiry(), At(11200ms));
  EXPECT_EQ(turns.Expire(At(11300ms)), TIds{3});
}

TEST(TransferTurns, ALoweredLimitGrantsNothingUntilFewerHoldAndEndsTheRestWithinTheHold) {
  TTransferTurns turns(4, 5s);
  for (TTransferTurns::TId id = 1; id <= 4; ++id) EXPECT_TRUE(turns.Begin(id, At(0ms)));
  EXPECT_EQ(turns.SetLimits(1, 5s, At(1000ms)), TIds{});
  EXPECT_FALSE(turns.Begin(5, At(1000ms)));
  // Before the hold, each keeps its turn from file to file.
  for (TTransferTurns::TId id = 1; id <= 4; ++id) {
    EXPECT_EQ(turns.End(id, At(2000ms)), TIds{});
    EXPECT_TRUE(turns.Begin(id, At(2050ms)));
  }
  // After it, each gives it back with its file; nobody starts until one is left.
  for (TTransferTurns::TId id = 1; id <= 3; ++id) {
    EXPECT_EQ(turns.End(id, At(5000ms)), TIds{});
    EXPECT_FALSE(turns.Begin(id, At(5010ms)));
  }
  EXPECT_EQ(turns.RunningCount(), 1U);
  EXPECT_EQ(turns.End(4, At(5100ms)), TIds{5});
  EXPECT_FALSE(turns.Begin(4, At(5110ms)));
  EXPECT_EQ(turns.RunningCount(), 1U);
  EXPECT_EQ(turns.WaitingCount(), 4U);

  // Raised, the line runs at once; without a limit, whoever asks next runs too.
  EXPECT_EQ(turns.SetLimits(3, 5s, At(6000ms)), (TIds{1, 2}));
  EXPECT_EQ(turns.SetLimits(0, 5s, At(6000ms)), (TIds{3, 4}));
  EXPECT_TRUE(turns.Begin(6, At(6000ms)));
  EXPECT_EQ(turns.RunningCount(), 6U);
  // And a turn ends with its file.
  EXPECT_EQ(turns.End(6, At(6100ms)), TIds{});
  EXPECT_EQ(turns.RunningCount(), 5U);
}

// A newcomer never passes the line, even when a place is free as it asks.
TEST(TransferTurns, ANewcomerQueuesBehindTheLine) {
  TTransferTurns turns(1);
  EXPECT_TRUE(turns.Begin(1, At(0ms)));
  EXPECT_FALSE(turns.Begin(2, At(0ms)));
  EXPECT_EQ(turns.SetLimits(1, 30s, At(0ms)), TIds{});
  EXPECT_FALSE(turns.Begin(3, At(0ms)));
  EXPECT_EQ(turns.Leave(1, At(0ms)), TIds{2});
}

}  // namespace
}  // namespace zv

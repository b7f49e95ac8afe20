// Transfer turns: the order of the line, the places freed, and limits changed
// while transfers run.

#include <gtest/gtest.h>

#include <vector>

#include "traffic/TransferTurns.h"

namespace zv {
namespace {

using TIds = std::vector<TTransferTurns::TId>;

TEST(TransferTurns, TheLineMovesInItsOrderAndALeaverGivesItsPlaceUp) {
  TTransferTurns turns(2);
  EXPECT_TRUE(turns.Ask(1));
  EXPECT_TRUE(turns.Ask(2));
  for (TTransferTurns::TId id = 3; id <= 6; ++id) EXPECT_FALSE(turns.Ask(id));
  EXPECT_EQ(turns.Leave(4), TIds{});  // leaves the line
  EXPECT_EQ(turns.Leave(1), TIds{3});
  EXPECT_EQ(turns.Leave(2), TIds{5});
  EXPECT_EQ(turns.Leave(42), TIds{});  // unknown
  EXPECT_EQ(turns.RunningCount(), 2U);
  EXPECT_EQ(turns.WaitingCount(), 1U);
}

TEST(TransferTurns, ALimitChangedInFlightLetsTheLineOnOrHoldsTheNextOnes) {
  TTransferTurns turns(1);
  EXPECT_TRUE(turns.Ask(1));
  for (TTransferTurns::TId id = 2; id <= 5; ++id) EXPECT_FALSE(turns.Ask(id));
  EXPECT_EQ(turns.SetLimit(3), (TIds{2, 3}));
  // Lowered, the running go on; nobody starts until fewer than the limit run.
  EXPECT_EQ(turns.SetLimit(1), TIds{});
  EXPECT_EQ(turns.Leave(1), TIds{});
  EXPECT_EQ(turns.Leave(2), TIds{});
  EXPECT_EQ(turns.Leave(3), TIds{4});
  // No limit: the whole line runs, and so does whoever asks next.
  EXPECT_EQ(turns.SetLimit(0), TIds{5});
  EXPECT_TRUE(turns.Ask(6));
  EXPECT_EQ(turns.RunningCount(), 3U);
}

// A newcomer never passes the line, even when a place is free as it asks.
TEST(TransferTurns, ANewcomerQueuesBehindTheLine) {
  TTransferTurns turns(1);
  EXPECT_TRUE(turns.Ask(1));
  EXPECT_FALSE(turns.Ask(2));
  EXPECT_EQ(turns.SetLimit(1), TIds{});
  EXPECT_FALSE(turns.Ask(3));
  EXPECT_EQ(turns.Leave(1), TIds{2});
}

}  // namespace
}  // namespace zv

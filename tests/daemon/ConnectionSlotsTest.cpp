// Who gives way on the metrics endpoint, without sockets: which idle connection
// goes first, and when a new one is refused.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "daemon/ConnectionSlots.h"

namespace zv {
namespace {

using TStage = TConnectionSlots::TStage;
using TReason = TConnectionSlots::TReason;

// Three slots of "a" at the stages given (the first came first); then one more
// of `newcomer`: the one that goes, or none when the newcomer is refused.
std::optional<size_t> Goes(std::initializer_list<TStage> stages, const std::string& newcomer,
                           std::set<size_t> unread = {}) {
  TConnectionSlots slots({.MaxConnections = 3, .PerAddress = 3});
  std::vector<uint64_t> numbers;
  for (const TStage stage : stages) {
    numbers.push_back(*slots.Admit("a", [](uint64_t) { return false; }).Admitted);
    slots.SetStage(numbers.back(), stage);
  }
  const auto hasUnread = [&](uint64_t number) {
    for (const size_t at : unread) {
      if (numbers[at] == number) return true;
    }
    return false;
  };
  const TConnectionSlots::TAdmission admission = slots.Admit(newcomer, hasUnread);
  EXPECT_EQ(admission.Reason, newcomer == "a" ? TReason::Address : TReason::Slots);
  EXPECT_EQ(admission.Admitted.has_value(), admission.Evicted.has_value());
  EXPECT_EQ(slots.Count(), 3u);
  if (!admission.Evicted) return std::nullopt;
  for (size_t at = 0; at < numbers.size(); ++at) {
    if (numbers[at] == *admission.Evicted) return at;
  }
  return 99;
}

TEST(ConnectionSlots, TheIdleOneThatCameFirstGoes) {
  struct TCase {
    std::initializer_list<TStage> Stages;
    std::set<size_t> Unread;
    std::optional<size_t> Goes;
  };
  const TCase cases[] = {
      {{TStage::Waiting, TStage::Waiting, TStage::Waiting}, {}, 0},
      {{TStage::Answering, TStage::Waiting, TStage::Waiting}, {}, 1},
      {{TStage::Reading, TStage::Answering, TStage::Waiting}, {}, 2},
      {{TStage::Reading, TStage::Draining, TStage::Waiting}, {}, 1},
      {{TStage::Reading, TStage::Reading, TStage::Answering}, {}, 0},
      // Bytes on their way make a silent connection one that has begun.
      {{TStage::Reading, TStage::Waiting, TStage::Waiting}, {1, 2}, 0},
      {{TStage::Answering, TStage::Waiting, TStage::Waiting}, {1}, 2},
      {{TStage::Answering, TStage::Answering, TStage::Answering}, {}, std::nullopt},
  };
  for (const TCase& c : cases) {
    for (const std::string newcomer : {"a", "b"}) {
      EXPECT_EQ(Goes(c.Stages, newcomer, c.Unread), c.Goes) << newcomer;
    }
  }
}

// An address at its share takes the place of its own idle one, never another's;
// a slot freed by an ending connection is taken without anyone going.
TEST(ConnectionSlots, AnAddressTakesOnlyFromItself) {
  TConnectionSlots slots({.MaxConnections = 4, .PerAddress = 2});
  const auto none = [](uint64_t) { return false; };
  const uint64_t b1 = *slots.Admit("b", none).Admitted;
  const uint64_t a1 = *slots.Admit("a", none).Admitted;
  const uint64_t a2 = *slots.Admit("a", none).Admitted;
  const TConnectionSlots::TAdmission third = slots.Admit("a", none);
  EXPECT_EQ(third.Evicted, a1);
  EXPECT_EQ(third.Reason, TReason::Address);
  slots.SetStage(a2, TStage::Answering);
  slots.SetStage(*third.Admitted, TStage::Answering);
  const TConnectionSlots::TAdmission refused = slots.Admit("a", none);
  EXPECT_FALSE(refused.Admitted);
  EXPECT_FALSE(refused.Evicted);
  EXPECT_EQ(slots.Admit("c", none).Evicted, std::nullopt);  // the fourth slot
  EXPECT_EQ(slots.Admit("d", none).Evicted, b1);            // all four held
  slots.Release(a2);
  slots.Release(a2);  // an end after an eviction changes nothing
  EXPECT_EQ(slots.Count(), 3u);
  EXPECT_EQ(slots.Admit("a", none).Evicted, std::nullopt);
}

}  // namespace
}  // namespace zv

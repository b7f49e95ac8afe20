/*
 * Checks the figures a process reports about itself. Two tests feed fixed text to the parsers for
 * start time and boot time, where text that does not fit gives nullopt. The last one reads the
 * live process twice, with one more descriptor open the second time, and compares the two
 * readings.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/ProcessFigures.h"

namespace zv {
namespace {

struct TStatCase {
  std::string Text;
  std::optional<uint64_t> StartTicks;
};

// A name may hold blanks and parentheses; only the last ")" ends it.
TEST(ProcessFigures, TheStartTimeIsField22WhateverTheNameHolds) {
  // The state "S" is field 3, so the numbers 1 to 18 are fields 4 to 21 and 777 is field 22.
  const std::string fields = "S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 777 19 20 21\n";
  const TStatCase cases[] = {
      {"42 (zvud) " + fields, 777},
      {"42 (a b) c) ) " + fields, 777},
      {"42 ((x)) " + fields, 777},
      {"42 (zvud) S 1 2 3", std::nullopt},
      {"42 zvud S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 777", std::nullopt},
      {"", std::nullopt},
  };
  for (const TStatCase& one : cases) {
    EXPECT_EQ(StartTicksOfStat(one.Text), one.StartTicks) << one.Text;
  }
}

TEST(ProcessFigures, TheBootTimeComesFromItsOwnLine) {
  EXPECT_EQ(BootTimeOfStat("cpu  1 2 3\nintr 5\nbtime 1765000000\nprocesses 9\n"), 1765000000u);
  // "nobtime" contains the word but does not start with it, so it must not count.
  EXPECT_EQ(BootTimeOfStat("cpu  1 2 3\nnobtime 5\n"), std::nullopt);
  EXPECT_EQ(BootTimeOfStat("cpu  1 2 3\nbtime x\n"), std::nullopt);
}

TEST(ProcessFigures, TheFiguresOfThisProcessAreItsOwn) {
  const auto now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const TProcessFigures before = ReadProcessFigures();
  EXPECT_GT(before.StartTime, now - 3600);
  EXPECT_LE(before.StartTime, now + 1);
  EXPECT_GT(before.ResidentBytes, 1u << 20);
  EXPECT_GT(before.MaxDescriptors, 0u);

  const int opened = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  const TProcessFigures after = ReadProcessFigures();
  // Counted by the folder's size where the kernel gives it, and by listing.
  EXPECT_EQ(ListedDescriptors(), after.OpenDescriptors);
  // Closed only after the second reading, which must still count it.
  close(opened);
  EXPECT_EQ(after.OpenDescriptors, before.OpenDescriptors + 1);
  EXPECT_EQ(after.StartTime, before.StartTime);
  EXPECT_GE(after.CpuSeconds, before.CpuSeconds);
}

}  // namespace
}  // namespace zv

/*
 * Compares whole sentences from RolloutLine, CandidateLine and BudgetLine with the text expected
 * for given figures. The date and moment are passed in, so no result depends on when the tests
 * run. Each table row is one state, and the comparison covers punctuation, units and number
 * formats as well as the wording.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "console/ClientsUnit.h"
#include "net/AddressPrefix.h"

namespace zv {
namespace {

// Running is looked at before anything else: the first row has a serial and holders, yet shows
// only that the service is off. Serial 0 means that no list has been published, so no time is
// shown.
TEST(ClientsUnit, TheLineAboveTheTableTellsHowFarTheListHasGot) {
  const QDate today(2026, 12, 13);
  const QDateTime morning(today, QTime(9, 5, 7));
  const QDateTime lastNight(today.addDays(-1), QTime(23, 59, 58));
  const struct {
    TRolloutState State;
    const char* Shown;
  } cases[] = {
      {{.Running = false, .Serial = 4, .PublishedAt = morning, .Holding = 1, .Open = 2},
       "服务未运行."},
      {{.Running = true, .Serial = 0, .Open = 3}, "尚未发布文件列表, 已连接3个客户端."},
      {{.Running = true, .Serial = 4, .PublishedAt = morning, .Holding = 0, .Open = 0},
       "当前文件列表发布于09:05:07, 尚无客户端连接."},
      {{.Running = true, .Serial = 4, .PublishedAt = morning, .Holding = 0, .Open = 2},
       "2个客户端中已有0个收到了09:05:07发布的当前文件列表."},
      {{.Running = true, .Serial = 4, .PublishedAt = morning, .Holding = 1, .Open = 2},
       "2个客户端中已有1个收到了09:05:07发布的当前文件列表."},
      // Published before today: the time alone would name the wrong day.
      {{.Running = true, .Serial = 9, .PublishedAt = lastNight, .Holding = 120, .Open = 1500},
       "1500个客户端中已有120个收到了2026-12-12 23:59:58发布的当前文件列表."},
  };
  for (const auto& [state, shown] : cases) {
    EXPECT_EQ(RolloutLine(state, today).toStdString(), shown);
  }
}

// Goes through the epoch, so a step built from local date and time must come back as that same
// local time in the sentence.
std::chrono::sys_seconds At(const QDateTime& local) {
  return std::chrono::sys_seconds(std::chrono::seconds(local.toSecsSinceEpoch()));
}

TEST(ClientsUnit, TheLineUnderTheTableTellsTheCandidateAndItsShareNow) {
  const QDate today(2026, 12, 13);
  const QDateTime now(today, QTime(9, 5, 7));
  // Shares are in hundredths of a percent: 1250 shows as 12.5%, 25 as 0.25%. A null `first` leaves
  // the list of fixed addresses empty.
  const auto candidate = [](uint32_t share, TRolloutSchedule schedule = {},
                            const char* first = nullptr) {
    TRolloutSettings rollout{.CandidatePath = "/srv/zelvane/candidate",
                             .CandidateVersion = "2.1.0.0",
                             .Share = share,
                             .Schedule = std::move(schedule)};
    if (first != nullptr) rollout.First = ParseAddressPrefixes(first);
    return rollout;
  };
  // At 09:05:07 this step is in force with 5%, the evening one is next with 25%, and tomorrow's
  // 100% is not mentioned until it is the next.
  const TRolloutStep lastNight{At(QDateTime(today.addDays(-1), QTime(21, 0))), 500};
  const TRolloutStep evening{At(QDateTime(today, QTime(18, 30))), 2500};
  const TRolloutStep tomorrow{At(QDateTime(today.addDays(1), QTime(9, 0))), 10000};
  // Without a CandidatePath, the version and the share of 5000 count for nothing.
  const struct {
    const char* Name;
    TRolloutSettings Rollout;
    const char* Shown;
  } cases[] = {
      {"no candidate",
       {.CandidateVersion = "2.1.0.0", .Share = 5000},
       "无候选版本, 所有客户端获取当前版本."},
      {"a share of its own", candidate(1250),
       "候选版本2.1.0.0 (/srv/zelvane/candidate): 当前推广比例12.5%."},
      {"halted", candidate(0), "候选版本2.1.0.0 (/srv/zelvane/candidate): 当前推广比例0%."},
      {"addresses that always get it", candidate(25, {}, "10.1.0.0/16, 127.0.0.2"),
       "候选版本2.1.0.0 (/srv/zelvane/candidate): 当前推广比例0.25%, 另加指定地址10.1.0.0/16, "
       "127.0.0.2."},
      // The step in force, not the share it replaced; the next step is today's.
      {"between two steps", candidate(100, {lastNight, evening, tomorrow}),
       "候选版本2.1.0.0 (/srv/zelvane/candidate): 当前推广比例5%, 18:30:00起为25%."},
      {"before the first step, which is tomorrow", candidate(100, {tomorrow}),
       "候选版本2.1.0.0 (/srv/zelvane/candidate): 当前推广比例1%, 2026-12-14 09:00:00起为100%."},
      {"every step past", candidate(100, {lastNight}),
       "候选版本2.1.0.0 (/srv/zelvane/candidate): 当前推广比例5%."},
  };
  const std::chrono::sys_seconds when = At(now);
  for (const auto& [name, rollout, shown] : cases) {
    EXPECT_EQ(CandidateLine(rollout, when, today).toStdString(), shown) << name;
  }
}

TEST(ClientsView, BudgetLineTellsTheBudgetsSetAndTheTransfers) {
  // Default figures set no budget, yet the transfer counts are still shown.
  TTrafficFigures none;
  EXPECT_EQ(BudgetLine(none).toStdString(), "带宽预算: 无; 传输中0个, 等待中0个.");
  TTrafficFigures storm;
  // Rates are bytes per second in decimal units: this one reads 100MB, but 1'500'000 stays 1500kB
  // rather than 1.5MB.
  storm.Budgets.MaxRate = 100'000'000;
  storm.Budgets.ClientRate = 1'500'000;
  // Site rates are written in bits and shown in bytes: 20Mbit / 8 = 2500kB, 5Mbit / 8 = 625kB.
  storm.Budgets.Sites = ParseSiteRates("10.1.0.0/16 20Mbit, 10.2.0.0/16 5Mbit");
  storm.Budgets.MaxTransfers = 200;
  storm.TransfersRunning = 200;
  storm.TransfersWaiting = 812;
  // Part seconds are dropped, not rounded: 95.7 s shows as 95.
  storm.LongestWait = std::chrono::milliseconds(95'700);
  EXPECT_EQ(BudgetLine(storm).toStdString(),
            "带宽预算: 全部100MB/秒, 每连接1500kB/秒, 10.1.0.0/16 2500kB/秒, 10.2.0.0/16 "
            "625kB/秒, 同时传输200个; 传输中200个, 等待中812个, 最长已等待95秒.");
}

}  // namespace
}  // namespace zv

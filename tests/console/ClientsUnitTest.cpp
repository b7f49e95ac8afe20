#include <gtest/gtest.h>

#include "console/ClientsUnit.h"

namespace zv {
namespace {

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

}  // namespace
}  // namespace zv

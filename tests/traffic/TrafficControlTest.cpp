// Budgets and transfer turns over real sockets: that a budget binds the clients
// it should and no others, that none is starved, what a reload changes in
// flight, and the order in which large files are served. The precise figures
// are the ledger's tests' and bench/storm.sh's: here a slow, loaded machine
// must not fail a test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "protocol/UpdateProtocol.h"
#include "service/ServedFolder.h"
#include "support/Download.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/Wait.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using test::ExpectBudgetBinds;
using test::ExpectEvenShares;
using test::SampleBytes;
using test::TDownloads;
using test::Views;

// 127.0.<net>.<host>, in host byte order.
constexpr uint32_t Source(uint8_t net, uint8_t host) {
  return (uint32_t{127} << 24) | (uint32_t{net} << 8) | host;
}

class TrafficControl : public testing::Test {
 protected:
  void SetUp() override {
    Tmp.Write("release/small.txt", "small");
    Tmp.Write("release/exactly64k.bin", std::string(64 * 1024, 'x'));
    // Sparse: large enough that no budgeted download ends within a test.
    const std::string large = Tmp.Write("release/large.bin", "");
    ASSERT_EQ(truncate(large.c_str(), int64_t{256} << 20), 0);
  }

  uint16_t Start(const TBudgetSettings& budgets) {
    const TStartOutcome outcome =
        Served.Start(Tmp / "release", TTcpServer::kDefaultSendTimeout, budgets);
    EXPECT_EQ(outcome.Result, TStartOutcome::TResult::Started) << outcome.Text;
    return Served.Port();
  }

  // `count` downloads of the large file from 127.0.<net>.1 on.
  void Download(size_t count, uint8_t net) {
    for (size_t i = 0; i < count; ++i) {
      Downloads.push_back(std::make_unique<test::TDownload>(
          Served.Port(), FileRequestFrame("large.bin"), Source(net, static_cast<uint8_t>(i + 1))));
    }
  }

  test::TTempFolder Tmp;
  test::TServedFolder Served;
  TDownloads Downloads;
};

TEST_F(TrafficControl, TheServerBudgetIsHeldEverySecondAndSharedEvenly) {
  constexpr uint64_t kRate = 8'000'000;
  Start({.MaxRate = kRate});
  Download(20, 1);
  const test::TSamples samples = SampleBytes(Views(Downloads), 6);
  ExpectBudgetBinds(samples, kRate);
  ExpectEvenShares(samples);
  for (const auto& download : Downloads) EXPECT_FALSE(download->Cut());
}

TEST_F(TrafficControl, ASiteBudgetHoldsItsClientsOnlyAndTheOthersRunFree) {
  constexpr uint64_t kSiteRate = 2'000'000;
  Start({.Sites = ParseSiteRates("127.0.9.0/24 2MB")});
  Download(10, 9);  // inside
  Download(4, 1);   // outside
  const test::TSamples samples = SampleBytes(Views(Downloads, 0, 10), 6);
  ExpectBudgetBinds(samples, kSiteRate);
  ExpectEvenShares(samples);
  // At the site's rate the outside ones would need two minutes.
  for (size_t i = 10; i < Downloads.size(); ++i) EXPECT_TRUE(Downloads[i]->Finished()) << i;
  const TTrafficFigures figures = Served.Module.Traffic().Figures();
  EXPECT_GT(figures.SiteBytes.at("127.0.9.0/24"), 2 * kSiteRate);
  EXPECT_GT(figures.SiteBytes.at(kOtherSite), uint64_t{4} * (256 << 20));
}

TEST_F(TrafficControl, AClientBudgetHoldsEachConnection) {
  constexpr uint64_t kRate = 1'000'000;
  Start({.ClientRate = kRate});
  Download(3, 1);
  const test::TSamples samples = SampleBytes(Views(Downloads), 4);
  for (size_t i = 0; i < Downloads.size(); ++i) ExpectBudgetBinds(samples, kRate, 0, i);
}

TEST_F(TrafficControl, AReloadThatHalvesTheBudgetSlowsTheTransfersInFlightAndDropsNone) {
  constexpr uint64_t kRate = 8'000'000;
  Start({.MaxRate = kRate});
  Download(4, 1);
  ExpectBudgetBinds(SampleBytes(Views(Downloads), 2), kRate);
  const TStartOutcome outcome = Served.Control.Reload(test::TServedFolder::Request(
      Tmp / "release", TTcpServer::kDefaultSendTimeout, {.MaxRate = kRate / 2}));
  ASSERT_EQ(outcome.Result, TStartOutcome::TResult::Started) << outcome.Text;
  EXPECT_TRUE(outcome.ServiceKept);
  // Bytes let go before the reload may still be in the sockets: half a second
  // of the old rate, well below what it would let through in the seconds after.
  ExpectBudgetBinds(SampleBytes(Views(Downloads), 4), kRate / 2, kRate / 2);
  EXPECT_EQ(Served.Module.ConnectionCount(), 4U);
  for (const auto& download : Downloads) EXPECT_FALSE(download->Cut());
}

// Large files wait for a turn in the order they were asked for; lists, small
// files and files of 64 KiB never wait; a client that leaves the line gives its
// place up.
TEST_F(TrafficControl, LargeFilesTakeTurnsInTheOrderAskedAndNobodyElseWaits) {
  Start({.MaxTransfers = 2});
  TTrafficControl& traffic = Served.Module.Traffic();
  for (uint8_t i = 0; i < 6; ++i) {
    // Paused, it holds its turn until it reads on.
    Downloads.push_back(
        std::make_unique<test::TDownload>(Served.Port(), FileRequestFrame("large.bin"),
                                          Source(1, static_cast<uint8_t>(i + 1)), true));
    // Each asks only once the one before is running or in line.
    ASSERT_TRUE(test::WaitFor(
        [&] {
          const TTrafficFigures figures = traffic.Figures();
          return figures.TransfersRunning + figures.TransfersWaiting == i + 1U;
        },
        5s));
  }
  const auto started = [&](size_t i) { return Downloads[i]->Arrived(); };
  const auto readOn = [&](size_t i) {
    Downloads[i]->Pause(false);
    EXPECT_TRUE(test::WaitFor([&] { return Downloads[i]->Finished(); }, 20s)) << i;
  };
  ASSERT_TRUE(test::WaitFor([&] { return started(0) && started(1); }, 5s));

  test::TTestClient other(Served.Port());
  EXPECT_EQ(other.Ask(FileListRequestFrame()).Code, rspFileList);
  EXPECT_EQ(other.Ask(FileRequestFrame("small.txt")), (test::TReply{rspFileData, "small"}));
  EXPECT_EQ(other.Ask(FileRequestFrame("exactly64k.bin")).Body.size(), 64U * 1024);
  for (size_t i = 2; i < 6; ++i) EXPECT_FALSE(started(i)) << i;
  EXPECT_EQ(traffic.Figures().TransfersWaiting, 4U);

  Downloads[3].reset();  // leaves the line
  ASSERT_TRUE(test::WaitFor([&] { return traffic.Figures().TransfersWaiting == 3; }, 5s));
  readOn(0);
  ASSERT_TRUE(test::WaitFor([&] { return started(2); }, 5s));
  EXPECT_FALSE(started(4));
  readOn(1);
  ASSERT_TRUE(test::WaitFor([&] { return started(4); }, 5s));
  EXPECT_FALSE(started(5));
  readOn(2);
  readOn(4);
  readOn(5);
  for (const size_t i : {0, 1, 2, 4, 5}) EXPECT_FALSE(Downloads[i]->Cut()) << i;
  // Each gives its turn up once it has asked for nothing for a while.
  EXPECT_TRUE(test::WaitFor([&] { return traffic.Figures().TransfersRunning == 0; }, 5s));
}

// A stop while replies wait for turns and for bytes ends every connection, and
// the next start serves as before.
TEST_F(TrafficControl, AStopEndsTheRepliesWaitingForTurnsAndBytes) {
  Start({.ClientRate = 100'000, .MaxTransfers = 1});
  Download(3, 1);
  ASSERT_TRUE(
      test::WaitFor([&] { return Served.Module.Traffic().Figures().TransfersWaiting == 2; }, 5s));
  EXPECT_EQ(Served.Control.Stop(), "服务已停止.");
  EXPECT_EQ(Served.Module.ConnectionCount(), 0U);
  for (const auto& download : Downloads) {
    EXPECT_TRUE(test::WaitFor([&] { return download->Cut(); }, 5s));
  }
  const uint16_t port = Start({.MaxTransfers = 1});
  test::TTestClient client(port);
  EXPECT_EQ(client.Ask(FileRequestFrame("exactly64k.bin")).Body.size(), 64U * 1024);
}

}  // namespace
}  // namespace zv

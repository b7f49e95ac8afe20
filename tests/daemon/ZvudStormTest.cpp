// zvud under a release storm as an administrator runs it: budgets and transfer
// turns from the settings file, a reload that changes them in flight, turns
// that come back from clients that keep asking, wrong figures refused, and what
// the log, the metrics and the access log show. Rates are checked for a budget
// that binds, with room for a slow machine; the precise figures are
// bench/storm.sh's.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "protocol/UpdateProtocol.h"
#include "support/ChildProcess.h"
#include "support/Download.h"
#include "support/MetricsScrape.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/Wait.h"
#include "support/ZvudLog.h"
#include "support/ZvudProcess.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using test::TDownloads;
using test::Views;
using testing::HasSubstr;

// 127.5.0.`host`, in host byte order.
constexpr uint32_t Client(uint32_t host) { return (127u << 24) | (5u << 16) | host; }

// A client that keeps asking: for `first`, then for `next` again and again,
// `pause` apart, each reply read whole, until it is destroyed.
class THog {
 public:
  THog(uint16_t port, std::string first, std::string next, std::chrono::milliseconds pause)
      : Thread([this, port, first = std::move(first), next = std::move(next),
                pause](const std::stop_token& stop) { Run(stop, port, first, next, pause); }) {}
  size_t Replies() const { return Count.load(); }

 private:
  void Run(const std::stop_token& stop, uint16_t port, const std::string& first,
           const std::string& next, std::chrono::milliseconds pause) {
    try {
      test::TTestClient client(port);
      for (const std::string* request = &first; !stop.stop_requested(); request = &next) {
        client.Send(*request);
        if (client.ReadReply(60s).Code != rspFileData) return;
        ++Count;
        std::this_thread::sleep_for(pause);
      }
    } catch (const std::exception&) {
      // The server closed or the test ends: the count stays as it is.
    }
  }

  std::atomic<size_t> Count{0};
  std::jthread Thread;
};
using THogs = std::vector<std::unique_ptr<THog>>;

class ZvudStorm : public testing::Test {
 protected:
  void SetUp() override {
    Tmp.Write("release/small.txt", "small");
    Tmp.Write("release/six.txt", "sixsix");
    Tmp.Write("release/mb.bin", std::string(1'000'000, 'm'));
    const std::string large = Tmp.Write("release/large.bin", "");
    ASSERT_EQ(truncate(large.c_str(), int64_t{256} << 20), 0);
    Tmp.MakeFolder("logs");
  }

  void WriteSettings(const std::string& budgets) {
    std::ofstream(Config) << "[ZelvaneUpgradeServer]\nServicePort=0\nReleasePath="
                          << Tmp / "release"
                          << "\n"
                          << budgets;
  }
  void Start(const std::string& budgets) {
    WriteSettings(budgets);
    Zvud = std::make_unique<test::TChildProcess>(test::ZvudArgv(
        {"--config", Config, "--metrics", "127.0.0.1:0", "--access-log", AccessLog}));
    Port = test::NextPublishedPort(*Zvud, 15s);
    ASSERT_NE(Port, 0) << Zvud->Output();
    Metrics = test::MetricsPort(*Zvud, 15s);
    ASSERT_NE(Metrics, 0) << Zvud->Output();
    ASSERT_TRUE(Zvud->NextLineWith("INFO budgets: ", 15s)) << Zvud->Output();
  }
  // Rewrites the settings and reloads; the log line that tells the budgets.
  std::string Reload(const std::string& budgets, const std::string& awaited = "budgets: ") {
    WriteSettings(budgets);
    Zvud->Signal(SIGHUP);
    const auto line = Zvud->NextLineWith(awaited, 15s);
    EXPECT_TRUE(line) << Zvud->Output();
    return line.value_or("");
  }
  void Download(size_t count, bool paused = false) {
    for (size_t i = 0; i < count; ++i) {
      Downloads.push_back(std::make_unique<test::TDownload>(
          Port, FileRequestFrame("large.bin"), Client(static_cast<uint32_t>(Downloads.size() + 1)),
          paused));
    }
  }
  std::string Metric(const std::string& name) { return test::ScrapeMetrics(Metrics)[name]; }
  // `count` clients that keep asking, each once it has its first reply.
  void Hogs(size_t count, const std::string& next, std::chrono::milliseconds pause) {
    for (size_t i = 0; i < count; ++i) {
      Hogged.push_back(std::make_unique<THog>(Port, FileRequestFrame("mb.bin"), next, pause));
      ASSERT_TRUE(test::WaitFor([&] { return Hogged.back()->Replies() > 0; }, 30s));
    }
  }
  // Whether every hog has had `more` replies since `before`.
  bool EachHogGot(const std::vector<size_t>& before, size_t more) const {
    for (size_t i = 0; i < Hogged.size(); ++i) {
      if (Hogged[i]->Replies() < before[i] + more) return false;
    }
    return true;
  }
  std::vector<size_t> HogReplies() const {
    std::vector<size_t> replies;
    for (const auto& hog : Hogged) replies.push_back(hog->Replies());
    return replies;
  }

  test::TTempFolder Tmp;
  const std::string Config = Tmp / "UpgradeServer.ini";
  const std::string AccessLog = Tmp / "logs/access.log";
  std::unique_ptr<test::TChildProcess> Zvud;
  uint16_t Port = 0;
  uint16_t Metrics = 0;
  TDownloads Downloads;
  THogs Hogged;  // after Zvud: they end first
};

TEST_F(ZvudStorm, ABudgetFromTheFileHoldsAndAReloadHalvesItInFlightKeepingEveryConnection) {
  constexpr uint64_t kRate = 8'000'000;
  ASSERT_NO_FATAL_FAILURE(Start("MaxRate=64Mbit\n"));
  EXPECT_THAT(Zvud->Output(), HasSubstr("INFO budgets: 8MB/s in all\n"));
  EXPECT_THAT(Zvud->Output(), testing::ContainsRegex("INFO open-file limit: [0-9]+ descriptors"));
  Download(6);
  test::ExpectBudgetBinds(test::SampleBytes(Views(Downloads), 3), kRate);
  EXPECT_EQ(Metric("zvud_budget_bytes_per_second{budget=\"server\"}"), "8000000");

  EXPECT_THAT(Reload("MaxRate=4MB\n"), HasSubstr("INFO budgets: 4MB/s in all"));
  EXPECT_THAT(Zvud->Output(), HasSubstr("the release settings are unchanged"));
  // Bytes let go before the reload may still be in the sockets: half a second
  // of the old rate, well below what it would let through in the seconds after.
  test::ExpectBudgetBinds(test::SampleBytes(Views(Downloads), 4), kRate / 2, kRate / 2);

  // A figure that cannot be read fails the reload; the budget in force stays.
  EXPECT_THAT(Reload("MaxRate=fast\n", "the reload failed"),
              HasSubstr("the service runs on unchanged"));
  EXPECT_THAT(Zvud->Output(), HasSubstr("MaxRate: \"fast\" is not a rate"));
  EXPECT_EQ(Metric("zvud_budget_bytes_per_second{budget=\"server\"}"), "4000000");
  test::ExpectBudgetBinds(test::SampleBytes(Views(Downloads), 2), kRate / 2, kRate / 2);

  EXPECT_EQ(Metric("zvud_connections"), "6");
  for (const auto& download : Downloads) EXPECT_FALSE(download->Cut());
  Zvud->Signal(SIGTERM);
  EXPECT_EQ(Zvud->Wait(10s), 0) << Zvud->Output();
}

// The second transfer waits for the first; the metrics show it waiting, and its
// access-log line says how long it waited.
TEST_F(ZvudStorm, ATransferWaitsItsTurnAndTheMetricsAndTheAccessLogSaySo) {
  ASSERT_NO_FATAL_FAILURE(Start("MaxTransfers=1\n"));
  Download(1, true);  // holds the turn while it reads nothing
  ASSERT_TRUE(test::WaitFor([&] { return Metric("zvud_transfers_active") == "1"; }, 5s));
  Download(1);
  ASSERT_TRUE(test::WaitFor([&] { return Metric("zvud_transfers_waiting") == "1"; }, 5s));
  const auto held = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      test::WaitFor([&] { return std::stod(Metric("zvud_longest_wait_seconds")) >= 0.3; }, 5s));
  EXPECT_FALSE(Downloads[1]->Arrived());
  Downloads[0]->Pause(false);
  ASSERT_TRUE(test::WaitFor([&] { return Downloads[1]->Finished(); }, 30s));
  const double heldMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - held).count();

  std::string lines;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        std::ifstream file(AccessLog);
        lines.assign(std::istreambuf_iterator<char>(file), {});
        return std::count(lines.begin(), lines.end(), '\n') == 2;
      },
      15s))
      << lines;
  std::smatch waited;
  ASSERT_TRUE(std::regex_search(
      lines, waited,
      std::regex(R"(127\.5\.0\.2 \d+ "large\.bin" 1 \d+ [0-9.]+ whole current ([0-9.]+)\n)")))
      << lines;
  EXPECT_GE(std::stod(waited[1]), 300.0);
  EXPECT_LE(std::stod(waited[1]), heldMs + 1000.0);
  EXPECT_TRUE(std::regex_search(
      lines, std::regex(R"(127\.5\.0\.1 \d+ "large\.bin" 1 \d+ [0-9.]+ whole current 0\.000\n)")))
      << lines;
  EXPECT_TRUE(test::WaitFor([&] { return Metric("zvud_transfers_active") == "0"; }, 5s));
}

// Two clients that keep asking, for a large file again and again or for a
// small one every 150 ms, keep their turns no longer than the hold while a third
// waits: it is served, and they go on, each asking again at the end of the line.
TEST_F(ZvudStorm, TurnsComeBackFromClientsThatKeepAsking) {
  struct TCase {
    const char* Name;
    const char* Next;
    std::chrono::milliseconds Pause;
  };
  for (const TCase& hogs : {TCase{"1 MB again and again", "mb.bin", 0ms},
                            TCase{"6 bytes every 150 ms", "six.txt", 150ms}}) {
    SCOPED_TRACE(hogs.Name);
    Hogged.clear();
    ASSERT_NO_FATAL_FAILURE(Start("MaxTransfers=2\nTurnHold=1\n"));
    ASSERT_NO_FATAL_FAILURE(Hogs(2, FileRequestFrame(hogs.Next), hogs.Pause));
    const std::vector<size_t> before = HogReplies();
    test::TTestClient third(Port);
    third.Send(FileRequestFrame("mb.bin"));
    // Held 1 s at most before it goes back: room for a slow machine.
    test::TReply reply;
    EXPECT_NO_THROW(reply = third.ReadReply(20s));
    EXPECT_EQ(reply.Body.size(), 1'000'000U);
    EXPECT_TRUE(test::WaitFor([&] { return EachHogGot(before, 1); }, 30s));
    Zvud->Signal(SIGTERM);
    EXPECT_EQ(Zvud->Wait(10s), 0) << Zvud->Output();
  }
}

// A reload from four transfers at once to one grants no new turn until one is
// left, and the turns above it come back within the hold; then the one turn
// goes round.
TEST_F(ZvudStorm, ALoweredMaxTransfersTakesEffectAsTurnsComeBack) {
  ASSERT_NO_FATAL_FAILURE(Start("MaxTransfers=4\nTurnHold=1\n"));
  ASSERT_NO_FATAL_FAILURE(Hogs(4, FileRequestFrame("mb.bin"), 0ms));
  EXPECT_THAT(Reload("MaxTransfers=1\nTurnHold=1\n"),
              HasSubstr("1 file transfers at once, turns held 1 s"));
  ASSERT_TRUE(test::WaitFor([&] { return Metric("zvud_transfers_active") == "1"; }, 20s))
      << Metric("zvud_transfers_active");
  const std::vector<size_t> before = HogReplies();
  // From then on never more than one, while each in turn is served.
  EXPECT_TRUE(test::WaitFor(
      [&] {
        EXPECT_LE(std::stoi(Metric("zvud_transfers_active")), 1);
        return EachHogGot(before, 1);
      },
      60s));
}

// Small budgets hold from the first second: what arrives is never more than
// the budget lets through since the request, nor far below it.
TEST_F(ZvudStorm, SmallBudgetsHoldFromTheFirstSecond) {
  struct TCase {
    const char* Settings;
    uint64_t Rate;
    bool PerConnection;
  };
  for (const TCase& budget :
       {TCase{"MaxRate=10kB\n", 10'000, false}, TCase{"ClientRate=10kB\n", 10'000, true},
        TCase{"MaxRate=100kB\n", 100'000, false}}) {
    SCOPED_TRACE(budget.Settings);
    Downloads.clear();
    ASSERT_NO_FATAL_FAILURE(Start(budget.Settings));
    Download(2);
    const test::TSamples samples = test::SampleBytes(Views(Downloads), 3);
    if (budget.PerConnection) {
      for (size_t i = 0; i < Downloads.size(); ++i) {
        test::ExpectBudgetBinds(samples, budget.Rate, 0, i);
      }
    } else {
      test::ExpectBudgetBinds(samples, budget.Rate);
    }
    Zvud->Signal(SIGTERM);
    EXPECT_EQ(Zvud->Wait(10s), 0) << Zvud->Output();
  }
}

// A client in a site whose budget is above its fair share gets as much as the
// clients outside, though its site's smaller budget makes its pieces smaller.
TEST_F(ZvudStorm, AClientInASiteGetsItsFairShareBesideTheOthers) {
  ASSERT_NO_FATAL_FAILURE(Start("MaxRate=6MB\nSiteRates=127.5.0.1/32 2MB\n"));
  Download(5);  // the first from 127.5.0.1
  const test::TSamples samples = test::SampleBytes(Views(Downloads), 4);
  test::ExpectBudgetBinds(samples, 6'000'000);
  const auto got = [&](size_t i) { return samples.Bytes.back()[i] - samples.Bytes.front()[i]; };
  uint64_t outside = 0;
  for (size_t i = 1; i < 5; ++i) outside += got(i);
  // Max-min fair: 1.2 MB/s each; it got much less before.
  EXPECT_GE(got(0) * 4, outside * 85 / 100) << got(0) << " against " << outside / 4;
}

TEST_F(ZvudStorm, AFigureThatCannotBeReadStopsTheStartOrTheCommandLine) {
  WriteSettings("SiteRates=10.1.0.0/16 2MB, 10.2.0.0/16\n");
  test::TChildProcess fromFile(test::ZvudArgv({"--config", Config}));
  EXPECT_EQ(fromFile.Wait(15s), 1);
  EXPECT_THAT(fromFile.Output(), HasSubstr("SiteRates: entry 2: \"10.2.0.0/16\" is not a prefix, a "
                                           "blank and a rate"));
  test::TChildProcess fromOptions(
      test::ZvudArgv({"--release-dir", Tmp / "release", "--max-rate", "-5MB"}));
  EXPECT_EQ(fromOptions.Wait(15s), 2);
  EXPECT_THAT(fromOptions.Output(), HasSubstr("--max-rate"));
}

}  // namespace
}  // namespace zv

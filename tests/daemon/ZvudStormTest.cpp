// zvud under a release storm as an administrator runs it: budgets and transfer
// turns from the settings file, a reload that changes them in flight, wrong
// figures refused, and what the log, the metrics and the access log show.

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
#include "support/Wait.h"
#include "support/ZvudLog.h"
#include "support/ZvudProcess.h"
#include "traffic/BandwidthLedger.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using test::TDownloads;
using test::Views;
using testing::HasSubstr;

// 127.5.0.`host`, in host byte order.
constexpr uint32_t Client(uint32_t host) { return (127u << 24) | (5u << 16) | host; }

void ExpectEverySecondWithin(const std::vector<std::vector<uint64_t>>& perSecond, uint64_t rate) {
  test::ExpectEverySecondWithin(perSecond, rate, TBandwidthLedger::PieceLimit(rate));
}

class ZvudStorm : public testing::Test {
 protected:
  void SetUp() override {
    Tmp.Write("release/small.txt", "small");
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

  test::TTempFolder Tmp;
  const std::string Config = Tmp / "UpgradeServer.ini";
  const std::string AccessLog = Tmp / "logs/access.log";
  std::unique_ptr<test::TChildProcess> Zvud;
  uint16_t Port = 0;
  uint16_t Metrics = 0;
  TDownloads Downloads;
};

TEST_F(ZvudStorm, ABudgetFromTheFileHoldsAndAReloadHalvesItInFlightKeepingEveryConnection) {
  constexpr uint64_t kRate = 8'000'000;
  ASSERT_NO_FATAL_FAILURE(Start("MaxRate=64Mbit\n"));
  EXPECT_THAT(Zvud->Output(), HasSubstr("INFO budgets: 8MB/s in all\n"));
  EXPECT_THAT(Zvud->Output(), testing::ContainsRegex("INFO open-file limit: [0-9]+ descriptors"));
  Download(6);
  ExpectEverySecondWithin(test::BytesPerSecond(Views(Downloads), 3), kRate);
  EXPECT_EQ(Metric("zvud_budget_bytes_per_second{budget=\"server\"}"), "8000000");

  EXPECT_THAT(Reload("MaxRate=4MB\n"), HasSubstr("INFO budgets: 4MB/s in all"));
  EXPECT_THAT(Zvud->Output(), HasSubstr("the release settings are unchanged"));
  // The first second after the reload is the one in which it takes effect.
  ExpectEverySecondWithin(test::BytesPerSecond(Views(Downloads), 4), kRate / 2);

  // A figure that cannot be read fails the reload; the budget in force stays.
  EXPECT_THAT(Reload("MaxRate=fast\n", "the reload failed"),
              HasSubstr("the service runs on unchanged"));
  EXPECT_THAT(Zvud->Output(), HasSubstr("MaxRate: \"fast\" is not a rate"));
  EXPECT_EQ(Metric("zvud_budget_bytes_per_second{budget=\"server\"}"), "4000000");
  ExpectEverySecondWithin(test::BytesPerSecond(Views(Downloads), 2), kRate / 2);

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

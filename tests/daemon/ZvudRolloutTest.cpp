// zvud's staged rollout as an administrator runs it: canaries and a share from
// the settings file, a halt and a schedule by reload with every connection kept,
// wrong keys refused, and replicas behind HAProxy that agree on every client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "daemon/HaproxyRun.h"
#include "rollout/RolloutRule.h"
#include "settings/IsoTime.h"
#include "settings/ServerSettings.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/Wait.h"
#include "support/ZvudLog.h"
#include "support/ZvudProcess.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using test::FileRequest;
using test::ListRequest;
using test::TReply;
using testing::HasSubstr;
using testing::StartsWith;

constexpr char kCurrentHeader[] = "0,1.0.0.0\r\n";
constexpr char kCandidateHeader[] = "0,2.0.0.0\r\n";

// 127.3.0.`host`, in host byte order.
constexpr uint32_t Client(uint32_t host) { return (127u << 24) | (3u << 16) | host; }

// zvud on a current release and a candidate, from a settings file the test
// rewrites before each SIGHUP.
class ZvudRollout : public testing::Test {
 protected:
  void SetUp() override {
    Tmp.Write("current/app.txt", "current");
    Tmp.Write("next/app.txt", "candidate!");
  }

  void WriteSettings(const std::string& rollout, bool candidate = true) {
    std::ofstream file(Config);
    file << "[ZelvaneUpgradeServer]\nServicePort=0\nReleasePath=" << Tmp / "current"
         << "\nAppVersion=1.0.0.0\n";
    if (candidate)
      file << "CandidatePath=" << Tmp / "next"
           << "\nCandidateVersion=2.0.0.0\n";
    file << rollout;
  }
  void Start(bool candidate = true) {
    Zvud = std::make_unique<test::TChildProcess>(test::ZvudArgv({"--config", Config}));
    Port = test::NextPublishedPort(*Zvud, 15s);
    ASSERT_NE(Port, 0) << Zvud->Output();
    if (candidate) {
      ASSERT_TRUE(Zvud->NextLineWith("rollout: ", 15s)) << Zvud->Output();
    }
  }
  // Rewrites the settings and reloads; the log line that ends the reload.
  std::string Reload(const std::string& rollout) {
    WriteSettings(rollout);
    Zvud->Signal(SIGHUP);
    const auto line = Zvud->NextLineWith("rollout: ", 15s);
    EXPECT_TRUE(line) << Zvud->Output();
    return line.value_or("");
  }
  bool GetsCandidate(uint32_t address) {
    const TReply list = test::TTestClient(Port, {.Source = address}).Ask(ListRequest());
    return list.Body.starts_with(kCandidateHeader);
  }

  test::TTempFolder Tmp;
  const std::string Config = Tmp / "UpgradeServer.ini";
  std::unique_ptr<test::TChildProcess> Zvud;
  uint16_t Port = 0;
};

TEST_F(ZvudRollout, CanariesFirstThenAHaltThatKeepsEveryConnection) {
  WriteSettings("RolloutPercent=0\nRolloutFirst=127.3.0.1\n");
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_THAT(Zvud->Output(), HasSubstr("INFO rollout: candidate " + Tmp / "next" +
                                        " (version 2.0.0.0) for 0 % of clients and always for "
                                        "127.3.0.1\n"));
  test::TTestClient canary(Port, {.Source = Client(1)});
  test::TTestClient other(Port, {.Source = Client(2)});
  EXPECT_THAT(canary.Ask(ListRequest()).Body, StartsWith(kCandidateHeader));
  EXPECT_EQ(canary.Ask(FileRequest("app.txt")), (TReply{1, "candidate!"}));
  const std::string currentList = other.Ask(ListRequest()).Body;
  EXPECT_THAT(currentList, StartsWith(kCurrentHeader));

  // A change in the candidate folder rebuilds the candidate's list alone.
  Tmp.Write("next/added.txt", "added");
  ASSERT_TRUE(Zvud->NextLineWith("INFO candidate file list rebuilt: 2 files", 15s))
      << Zvud->Output();
  EXPECT_THAT(canary.Ask(ListRequest()).Body, HasSubstr("added.txt|5|"));
  EXPECT_EQ(other.Ask(ListRequest()).Body, currentList);
  EXPECT_THAT(Zvud->Output(), testing::Not(HasSubstr("INFO file list rebuilt")));

  EXPECT_THAT(Reload("RolloutPercent=0\nRolloutFirst=\n"), HasSubstr("for 0 % of clients"));
  EXPECT_THAT(Zvud->Output(), HasSubstr("the release settings are unchanged: the service, its list "
                                        "and its connections run on"));
  // The same connections, served on: the canary's next list is the current one,
  // and its files come from the current folder from then on.
  EXPECT_EQ(canary.Ask(FileRequest("app.txt")), (TReply{1, "candidate!"}));
  EXPECT_THAT(canary.Ask(ListRequest()).Body, StartsWith(kCurrentHeader));
  EXPECT_EQ(canary.Ask(FileRequest("app.txt")), (TReply{1, "current"}));
  EXPECT_THAT(other.Ask(ListRequest()).Body, StartsWith(kCurrentHeader));
  Zvud->Signal(SIGTERM);
  EXPECT_EQ(Zvud->Wait(10s), 0) << Zvud->Output();
}

// A candidate named at 0 % before its folder exists: the folder's first
// appearance builds its list, and a raised share then sends clients to it,
// never a list without its header.
TEST_F(ZvudRollout, ACandidateWhoseFolderAppearsAfterTheReloadIsBuiltWhenItAppears) {
  WriteSettings("", false);
  ASSERT_NO_FATAL_FAILURE(Start(false));
  std::filesystem::remove_all(Tmp / "next");
  EXPECT_THAT(Reload("RolloutPercent=0\n"), HasSubstr("for 0 %"));
  test::TTestClient client(Port, {.Source = Client(7)});
  EXPECT_THAT(client.Ask(ListRequest()).Body, StartsWith(kCurrentHeader));

  Tmp.Write("next/app.txt", "candidate!");
  ASSERT_TRUE(Zvud->NextLineWith("INFO candidate file list rebuilt: 1 files", 15s))
      << Zvud->Output();
  EXPECT_THAT(Reload("RolloutPercent=100\n"), HasSubstr("for 100 %"));
  const TReply list = client.Ask(ListRequest());
  EXPECT_THAT(list.Body, StartsWith(kCandidateHeader));
  EXPECT_THAT(list.Body, HasSubstr("app.txt|10|"));
  EXPECT_EQ(client.Ask(FileRequest("app.txt")), (TReply{1, "candidate!"}));
}

// A candidate folder that vanishes while it is served publishes nothing: its
// clients keep its last list until the folder is back.
TEST_F(ZvudRollout, ACandidateFolderThatVanishesKeepsItsLastList) {
  WriteSettings("RolloutPercent=100\n");
  ASSERT_NO_FATAL_FAILURE(Start());
  std::filesystem::remove_all(Tmp / "next");
  ASSERT_TRUE(Zvud->NextLineWith("the candidate folder " + Tmp / "next" + " is missing", 15s))
      << Zvud->Output();
  EXPECT_THAT(test::TTestClient(Port, {.Source = Client(1)}).Ask(ListRequest()).Body,
              AllOf(StartsWith(kCandidateHeader), HasSubstr("app.txt|10|")));
}

TEST_F(ZvudRollout, ACandidateInsideTheReleaseFolderIsRefused) {
  Tmp.Write("current/next/app.txt", "candidate!");
  std::ofstream(Config) << "[ZelvaneUpgradeServer]\nServicePort=0\nReleasePath=" << Tmp / "current"
                        << "\nCandidatePath=" << Tmp / "current/next"
                        << "\nCandidateVersion=2.0.0.0\nRolloutPercent=5\n";
  test::TChildProcess check(test::ZvudArgv({"--config", Config, "--check"}));
  EXPECT_NE(check.Wait(15s), 0);
  EXPECT_THAT(check.Output(), HasSubstr("is inside the release folder"));
  test::TChildProcess zvud(test::ZvudArgv({"--config", Config}));
  EXPECT_NE(zvud.Wait(15s), 0);
  EXPECT_THAT(zvud.Output(), HasSubstr(kCandidateInReleaseText));
}

// A halt is not held up by a candidate folder that has gone meanwhile.
TEST_F(ZvudRollout, AHaltStopsARolloutWhoseCandidateFolderHasGone) {
  WriteSettings("RolloutFirst=127.3.0.0/24\n");
  ASSERT_NO_FATAL_FAILURE(Start());
  test::TTestClient canary(Port, {.Source = Client(1)});
  EXPECT_THAT(canary.Ask(ListRequest()).Body, StartsWith(kCandidateHeader));
  std::filesystem::remove_all(Tmp / "next");
  EXPECT_THAT(Reload("RolloutPercent=0\n"), HasSubstr("for 0 % of clients"));
  EXPECT_THAT(canary.Ask(ListRequest()).Body, StartsWith(kCurrentHeader));
}

// For 2,000 clients, ±2 points is about 1.8 standard deviations of the share at
// 50 %, which about one candidate version in ten misses by chance alone: 2.0.0.0
// draws a typical order (RolloutRuleTest weighs the spread on many more).
TEST_F(ZvudRollout, EachShareGetsItsPartOfTheClientsAndAHigherShareOnlyAddsClients) {
  constexpr uint32_t kClients = 2000;
  // 127.4.0.1 onwards: none of them shares its bucket with a client of another test.
  const auto address = [](uint32_t i) { return (127u << 24) | (4u << 16) | (i + 1); };
  WriteSettings("RolloutPercent=5\n");
  ASSERT_NO_FATAL_FAILURE(Start());
  std::set<uint32_t> before;
  for (const char* percent : {"5", "25", "50"}) {
    SCOPED_TRACE(percent);
    Reload(std::string("RolloutPercent=") + percent + "\n");
    std::set<uint32_t> chosen;
    for (uint32_t i = 0; i < kClients; ++i) {
      if (GetsCandidate(address(i))) chosen.insert(i);
    }
    EXPECT_NEAR(100.0 * static_cast<double>(chosen.size()) / kClients, std::stod(percent), 2.0);
    EXPECT_TRUE(std::includes(chosen.begin(), chosen.end(), before.begin(), before.end()))
        << "a client that had the candidate lost it";
    before = std::move(chosen);
  }
  // The same answer on ten reconnects.
  for (uint32_t i = 0; i < kClients; i += 10) {
    const bool first = before.contains(i);
    for (int again = 0; again < 10; ++again) ASSERT_EQ(GetsCandidate(address(i)), first) << i;
  }
}

// An IPv6 client, which a balancer's PROXY header names, is weighed by its own
// address as an IPv4 one is.
TEST(ZvudRolloutClients, AnIpv6ClientNamedByABalancerGetsItsOwnAnswer) {
  test::TTempFolder tmp;
  tmp.Write("current/app.txt", "current");
  tmp.Write("next/app.txt", "candidate!");
  test::TChildProcess zvud(test::ZvudArgv(
      {"--release-dir", tmp / "current", "--port", "0", "--app-version", "1.0.0.0",
       "--candidate-dir", tmp / "next", "--candidate-version", "2.0.0.0", "--rollout-percent", "50",
       "--rollout-first", "2001:db8:1::/48", "--proxy-protocol"}));
  const uint16_t port = test::NextPublishedPort(zvud, 15s);
  ASSERT_NE(port, 0) << zvud.Output();
  const auto getsCandidate = [port](const std::string& client) {
    test::TTestClient connection(port);
    connection.Send("PROXY TCP6 " + client + " ::1 40000 9000\r\n");
    return connection.Ask(ListRequest()).Body.starts_with(kCandidateHeader);
  };
  EXPECT_TRUE(getsCandidate("2001:db8:1::7"));
  size_t candidates = 0;
  for (int i = 1; i <= 40; ++i) {
    std::ostringstream client;
    client << "2001:db8:2::" << std::hex << i;
    const bool expected =
        RolloutBucket(ParseAddressPrefix(client.str()).Bytes, "2.0.0.0") < kWholeShare / 2;
    EXPECT_EQ(getsCandidate(client.str()), expected) << client.str();
    candidates += expected;
  }
  EXPECT_GT(candidates, 0u);
  EXPECT_LT(candidates, 40u);
}

TEST_F(ZvudRollout, AScheduleStepChangesTheShareAtItsTimeWithoutAReload) {
  WriteSettings("RolloutPercent=0\n");
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto stepTime =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) + 3s;
  const std::string step = IsoTimeText(std::chrono::floor<std::chrono::seconds>(stepTime));
  EXPECT_THAT(Reload("RolloutSchedule=" + step + " 100\n"),
              HasSubstr("for 0 % of clients; next step " + step + " 100 %"));
  if (std::chrono::system_clock::now() < stepTime - 1s) {
    EXPECT_FALSE(GetsCandidate(Client(7)));
  }
  ASSERT_TRUE(Zvud->NextLineWith(
      "INFO rollout step: the share of clients that get the candidate is now 100 %; no step left",
      15s))
      << Zvud->Output();
  EXPECT_GE(std::chrono::system_clock::now(), stepTime);
  EXPECT_TRUE(GetsCandidate(Client(7)));
}

TEST_F(ZvudRollout, AWrongKeyFailsTheStartAndAReloadWithOneKeepsTheRunningRollout) {
  WriteSettings("RolloutPercent=100.5\n");
  test::TChildProcess refused(test::ZvudArgv({"--config", Config}));
  EXPECT_EQ(refused.Wait(15s), 1);
  EXPECT_THAT(refused.Output(), HasSubstr("RolloutPercent: \"100.5\" is more than 100"));

  WriteSettings("RolloutFirst=127.3.0.0/24\n");
  ASSERT_NO_FATAL_FAILURE(Start());
  const struct {
    const char* Settings;
    const char* Why;
  } cases[] = {
      {"RolloutPercent=5.125\n", "RolloutPercent: \"5.125\" has more than two decimals"},
      {"RolloutSchedule=2026-12-14T09:00 5\n", "RolloutSchedule: step 1: \"2026-12-14T09:00\""},
      {"RolloutSchedule=2026-12-15T09:00Z 5, 2026-12-14T09:00Z 25\n",
       "RolloutSchedule: step 2 is not after step 1"},
      {"RolloutFirst=127.3.0.0/40\n", "RolloutFirst: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Settings);
    WriteSettings(c.Settings);
    Zvud->Signal(SIGHUP);
    ASSERT_TRUE(Zvud->NextLineWith("the reload failed", 10s)) << Zvud->Output();
    EXPECT_THAT(Zvud->Output(), HasSubstr(c.Why));
    EXPECT_TRUE(GetsCandidate(Client(9)));
  }
  // The candidate folder being the release folder is refused the same way.
  std::ofstream(Config) << "[ZelvaneUpgradeServer]\nServicePort=0\nReleasePath=" << Tmp / "current"
                        << "\nCandidatePath=" << Tmp / "current/"
                        << "\n";
  Zvud->Signal(SIGHUP);
  ASSERT_TRUE(Zvud->NextLineWith("the reload failed", 10s)) << Zvud->Output();
  EXPECT_THAT(Zvud->Output(), HasSubstr("ERROR 候选版本路径与软件发布路径相同."));
  EXPECT_TRUE(GetsCandidate(Client(9)));
}

// The releases each replica's access log gives each client's list replies.
std::map<std::string, std::set<std::string>> ListReleasesByClient(test::TChildProcess& replica) {
  replica.WaitForOutput("\x01", 100ms);  // takes in what has come so far
  static const std::regex kListLine(R"(\S+ (\S+) \d+ list 0 \d+ [0-9.]+ whole (\w+) [0-9.]+\n)");
  std::map<std::string, std::set<std::string>> releases;
  const std::string& log = replica.Output();
  for (auto match = std::sregex_iterator(log.begin(), log.end(), kListLine);
       match != std::sregex_iterator(); ++match) {
    releases[(*match)[1]].insert((*match)[2]);
  }
  return releases;
}

TEST(ZvudRolloutBehindHaproxy, EveryReplicaGivesEachClientTheSameRelease) {
  if (!std::filesystem::exists(test::kHaproxyPath)) {
    GTEST_SKIP() << test::kHaproxyPath << " is missing (Debian package haproxy)";
  }
  constexpr size_t kReplicas = 3;
  constexpr uint32_t kClients = 200;
  test::TTempFolder tmp;
  tmp.Write("current/app.txt", "current");
  tmp.Write("next/app.txt", "candidate!");
  std::vector<std::unique_ptr<test::TChildProcess>> replicas;
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < kReplicas; ++i) {
    replicas.push_back(std::make_unique<test::TChildProcess>(
        test::ZvudArgv({"--release-dir", tmp / "current", "--port", "0", "--app-version", "1.0.0.0",
                        "--candidate-dir", tmp / "next", "--candidate-version", "2.0.0.0",
                        "--rollout-percent", "30", "--proxy-protocol", "--access-log", "-"})));
    ports.push_back(test::NextPublishedPort(*replicas.back(), 30s));
    ASSERT_NE(ports.back(), 0) << replicas.back()->Output();
  }
  test::THaproxyRun haproxy(tmp.Path().string(), ports, "200ms");
  ASSERT_TRUE(haproxy.WaitForAll(2, kReplicas, 30s)) << haproxy.Process().Output();

  // Three connections of each client go to three replicas: every connection is
  // held to the end, so that HAProxy, least connections first, always sees the
  // replicas evenly loaded before a client's first one. Each answers it alike.
  size_t candidates = 0;
  std::vector<std::unique_ptr<test::TTestClient>> held;
  for (uint32_t host = 1; host <= kClients; ++host) {
    std::set<std::string> headers;
    for (size_t i = 0; i < kReplicas; ++i) {
      held.push_back(std::make_unique<test::TTestClient>(haproxy.Port(),
                                                         TLoopbackOptions{.Source = Client(host)}));
      const std::string list = held.back()->Ask(ListRequest()).Body;
      headers.insert(list.substr(0, list.find('\n') + 1));
    }
    ASSERT_EQ(headers.size(), 1u) << "client 127.3.0." << host;
    candidates += *headers.begin() == kCandidateHeader;
  }
  EXPECT_GT(candidates, 0u);
  EXPECT_LT(candidates, kClients);

  // Each replica saw every client, and gave it the release the others gave it;
  // the access logs are written in batches, so their lines are waited for.
  std::vector<std::map<std::string, std::set<std::string>>> seen;
  const auto everyClientLogged = [&] {
    seen.clear();
    for (auto& replica : replicas) seen.push_back(ListReleasesByClient(*replica));
    // HAProxy's health checks come from its own address and count for nothing.
    return std::all_of(seen.begin(), seen.end(), [&](const auto& clients) {
      return std::count_if(clients.begin(), clients.end(), [](const auto& entry) {
               return entry.first.starts_with("127.3.0.");
             }) == kClients;
    });
  };
  EXPECT_TRUE(test::WaitFor(everyClientLogged, 15s));
  for (uint32_t host = 1; host <= kClients; ++host) {
    const std::string client = "127.3.0." + std::to_string(host);
    SCOPED_TRACE(client);
    ASSERT_EQ(seen[0][client].size(), 1u);
    for (size_t i = 1; i < kReplicas; ++i) EXPECT_EQ(seen[i][client], seen[0][client]);
  }
}

}  // namespace
}  // namespace zv

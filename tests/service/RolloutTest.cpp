// A staged rollout over real sockets: which list and folder each client gets,
// what the activity counts of it, how a halt and a schedule step move clients,
// that a reload of the rollout keeps every connection, and which candidates
// are refused. (The shares over 2,000 clients are zvud's test.)

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ServedFolder.h"
#include "protocol/UpdateProtocol.h"
#include "settings/ServerSettings.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/Wait.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using test::FileRequest;
using test::ListRequest;
using test::TReply;
using TResult = TStartOutcome::TResult;

// A list body opens with a line that carries the release's version, and the tests tell the two
// lists apart by that line alone. The version in kCandidateHeader must therefore stay the same as
// kCandidateVersion.
constexpr char kCurrentHeader[] = "0,1.0.0.0\r\n";
constexpr char kCandidateVersion[] = "2.2.0.0";
constexpr char kCandidateHeader[] = "0,2.2.0.0\r\n";

// 127.1.0.0 onwards: `index` 0 is 127.1.0.1.
uint32_t ClientAddress(size_t index) {
  return (127u << 24) | (1u << 16) | static_cast<uint32_t>(index + 1);
}

// Serves a current release (version 1.0.0.0) and a candidate (2.2.0.0), each
// with an app.txt of its own, by a rollout the test sets.
class RolloutTest : public testing::Test {
 protected:
  // Nothing is started here, so each test can first shape the rollout in Request. The two app.txt
  // files differ in length as well as content (7 and 10 bytes), so the size shown in a list also
  // tells the releases apart.
  void SetUp() override {
    Tmp.Write("current/app.txt", "current");
    Tmp.Write("candidate/app.txt", "candidate!");
    Request.Settings = {.AppVersion = "1.0.0.0", .ReleasePath = Tmp / "current"};
    // Port 0 lets the system pick a free port, so clients must ask Port() after the start.
    Request.Service = {.Port = 0};
    Request.Rollout = {.CandidatePath = Tmp / "candidate", .CandidateVersion = kCandidateVersion};
  }

  // Start and Reload both send the whole of Request as it stands. A test changes a field and calls
  // again, and whatever it set earlier still applies.
  TStartOutcome Start() { return Served.Control.Start(Request); }
  TStartOutcome Reload() { return Served.Control.Reload(Request); }
  uint16_t Port() const { return Served.Port(); }

  // Whether the client at `address` gets the candidate's list on a new connection.
  bool GetsCandidate(uint32_t address) {
    test::TTestClient client(Port(), {.Source = address});
    return IsCandidateList(client.Ask(ListRequest()));
  }
  static bool IsCandidateList(const TReply& reply) {
    // A reply that is no list fails the test here but does not end it, so the caller still gets an
    // answer from the comparison below.
    EXPECT_EQ(reply.Code, rspFileList);
    return reply.Body.starts_with(kCandidateHeader);
  }
  // Members are destroyed in reverse order, so Served goes before the folders it serves from.
  test::TTempFolder Tmp;
  test::TServedFolder Served;
  TStartRequest Request;
};

TEST_F(RolloutTest, TheCandidateListLeadsToTheCandidateFolderAndTheOtherListToTheCurrent) {
  Request.Rollout.First = ParseAddressPrefixes("127.1.0.1");
  ASSERT_EQ(Start().Result, TResult::Started);
  test::TTestClient canary(Port(), {.Source = ClientAddress(0)});
  test::TTestClient other(Port(), {.Source = ClientAddress(1)});
  const TReply canaryList = canary.Ask(ListRequest());
  EXPECT_THAT(canaryList.Body, testing::StartsWith(kCandidateHeader));
  EXPECT_THAT(canaryList.Body, testing::HasSubstr("app.txt|10|"));
  EXPECT_EQ(canary.Ask(FileRequest("app.txt")), (TReply{rspFileData, "candidate!"}));
  const TReply otherList = other.Ask(ListRequest());
  EXPECT_THAT(otherList.Body, testing::StartsWith(kCurrentHeader));
  EXPECT_EQ(other.Ask(FileRequest("app.txt")), (TReply{rspFileData, "current"}));

  const TActivityCounts counts = Served.Module.Activity().Counts();
  // Slot 0 counts the current release and slot 1 the candidate. File requests add nothing to
  // ListReplies: each client has made one, and both slots still read 1.
  EXPECT_EQ(counts.ListReplies, (std::array<uint64_t, 2>{1, 1}));
  EXPECT_EQ(counts.ClientsWithNewestList, (std::array<uint64_t, 2>{1, 1}));
  const std::vector<TClientView> clients = Served.Module.Activity().Clients();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].Release, TRelease::Candidate);
  EXPECT_EQ(clients[1].Release, TRelease::Current);
}

TEST_F(RolloutTest, AHaltSendsEveryClientBackAtItsNextListRequestWithoutDroppingIt) {
  Request.Rollout.First = ParseAddressPrefixes("127.1.0.0/24");
  ASSERT_EQ(Start().Result, TResult::Started);
  test::TTestClient canary(Port(), {.Source = ClientAddress(0)});
  ASSERT_TRUE(IsCandidateList(canary.Ask(ListRequest())));

  // The prefix was all that brought clients in, as no share is set. Clearing it halts the rollout
  // while the candidate path stays in the request.
  Request.Rollout.First.clear();
  const TStartOutcome halt = Reload();
  ASSERT_EQ(halt.Result, TResult::Started);
  EXPECT_TRUE(halt.ServiceKept);
  // Until its next list request the connection stays with the release it holds.
  EXPECT_EQ(canary.Ask(FileRequest("app.txt")), (TReply{rspFileData, "candidate!"}));
  // The order matters: this list reply is what moves the connection to the current folder, so the
  // same file request gives other bytes before and after it.
  EXPECT_FALSE(IsCandidateList(canary.Ask(ListRequest())));
  EXPECT_EQ(canary.Ask(FileRequest("app.txt")), (TReply{rspFileData, "current"}));
  // The client is counted under its newest list only, so it has left the candidate's slot for the
  // current one.
  EXPECT_EQ(Served.Module.Activity().Counts().ClientsWithNewestList,
            (std::array<uint64_t, 2>{1, 0}));
}

// A halt must not wait for a candidate folder that has gone.
TEST_F(RolloutTest, AHaltStopsARolloutWhoseCandidateFolderHasGone) {
  Request.Rollout.Share = kWholeShare;
  ASSERT_EQ(Start().Result, TResult::Started);
  std::filesystem::remove_all(Tmp / "candidate");
  // Even the smallest share above zero needs the folder, so this reload is refused. The whole
  // share then stays in force, and the next check still gets the candidate's list, which is in
  // memory.
  Request.Rollout.Share = 1;
  EXPECT_EQ(Reload().Text, kCandidatePathWrongText) << "a rollout that reaches clients needs it";
  EXPECT_TRUE(GetsCandidate(ClientAddress(0)));
  Request.Rollout.Share = 0;
  const TStartOutcome halt = Reload();
  ASSERT_EQ(halt.Result, TResult::Started) << halt.Text;
  EXPECT_TRUE(halt.ServiceKept);
  EXPECT_FALSE(GetsCandidate(ClientAddress(0)));
  // A start still wants the folder it is told of.
  EXPECT_EQ(Served.Control.Start(Request).Text, kCandidatePathWrongText);
}

// A candidate whose folder has never been there reaches nobody, whatever the
// share: no client is ever sent a list without its header. Its folder's first
// appearance builds its list, and its clients get it from then on.
TEST_F(RolloutTest, ACandidateAwaitingItsFolderReachesNobodyUntilItsListIsBuilt) {
  // A start refuses a candidate folder that is missing, so the service starts without a rollout
  // and the waiting candidate is installed on the module directly.
  Request.Rollout = {};
  ASSERT_EQ(Start().Result, TResult::Started);
  // The client is chosen twice over, by the share and by its address. If it still gets the current
  // list, the cause can only be that the candidate has no list yet.
  Request.Rollout = {.CandidatePath = Tmp / "later",
                     .CandidateVersion = kCandidateVersion,
                     .Share = kWholeShare,
                     .First = ParseAddressPrefixes("127.1.0.1")};
  TRollout& rollout = Served.Module.Rollout();
  TCandidatePlan plan = rollout.Prepare(Request.Rollout, Request.Settings, false);
  ASSERT_EQ(plan.Step, TCandidatePlan::TStep::Await);
  ASSERT_TRUE(rollout.Install(std::move(plan)));
  ASSERT_EQ(Served.Module.WatchCandidate(Request.Service), 0);
  EXPECT_TRUE(Served.Module.FolderMissing(TRelease::Candidate));
  test::TTestClient canary(Port(), {.Source = ClientAddress(0)});
  EXPECT_THAT(canary.Ask(ListRequest()).Body, testing::StartsWith(kCurrentHeader));
  EXPECT_EQ(canary.Ask(FileRequest("app.txt")), (TReply{rspFileData, "current"}));

  Tmp.Write("later/app.txt", "later");
  // Each poll is a real list request on the same connection. The one that succeeds also moves the
  // connection to the new folder, which the file request below relies on.
  EXPECT_TRUE(test::WaitFor([&] { return IsCandidateList(canary.Ask(ListRequest())); }, 10s));
  EXPECT_EQ(canary.Ask(FileRequest("app.txt")), (TReply{rspFileData, "later"}));
  EXPECT_FALSE(Served.Module.FolderMissing(TRelease::Candidate));
}

TEST_F(RolloutTest, TheShareOfAScheduleStepHoldsFromItsTimeWithoutAReload) {
  // The starting value is above any share used here, so the wait below cannot pass before the step
  // has been reported.
  std::atomic<uint32_t> reported{kWholeShare + 1};
  Served.Module.OnRolloutStep = [&](const TRolloutSettings&, uint32_t share) { reported = share; };
  // Rounding up and adding 2 s puts the step 2 to 3 s ahead: at 10.3 s it falls on 13 s, 2.7 s
  // away.
  const auto stepTime =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) + 2s;
  Request.Rollout.Schedule = {{.Time = stepTime, .Share = kWholeShare}};
  ASSERT_EQ(Start().Result, TResult::Started);
  // After a slow start the step could arrive during this check, so it is made only while more than
  // 500 ms remain.
  if (std::chrono::system_clock::now() < stepTime - 500ms) {
    EXPECT_FALSE(GetsCandidate(ClientAddress(0)));
  }
  ASSERT_TRUE(test::WaitFor([&] { return reported.load() == kWholeShare; }, 10s));
  EXPECT_GE(std::chrono::system_clock::now(), stepTime);
  EXPECT_TRUE(GetsCandidate(ClientAddress(0)));
}

TEST_F(RolloutTest, AChangeInTheCandidateFolderRebuildsTheCandidateListOnly) {
  Request.Rollout.Share = kWholeShare;
  ASSERT_EQ(Start().Result, TResult::Started);
  const TServiceActivity& activity = Served.Module.Activity();
  // Both serials are read before the write. A new list shows as a changed serial, so the current
  // release's unchanged one proves that it was not rebuilt.
  const uint64_t currentSerial = activity.NewestSerial(TRelease::Current);
  const uint64_t candidateSerial = activity.NewestSerial(TRelease::Candidate);
  Tmp.Write("candidate/added.txt", "added");
  ASSERT_TRUE(test::WaitFor(
      [&] { return activity.NewestSerial(TRelease::Candidate) != candidateSerial; }, 15s));
  EXPECT_EQ(activity.NewestSerial(TRelease::Current), currentSerial);
  test::TTestClient client(Port(), {.Source = ClientAddress(0)});
  const TReply list = client.Ask(ListRequest());
  EXPECT_THAT(list.Body, testing::StartsWith(kCandidateHeader));
  EXPECT_THAT(list.Body, testing::HasSubstr("added.txt|5|"));
}

TEST_F(RolloutTest, AReloadOfTheRolloutKeepsEveryConnectionAndItsList) {
  // No share or prefix is set, so the candidate is known to the service from the start but does
  // not reach this client.
  ASSERT_EQ(Start().Result, TResult::Started);
  test::TTestClient client(Port(), {.Source = ClientAddress(0)});
  ASSERT_FALSE(IsCandidateList(client.Ask(ListRequest())));
  const uint64_t candidateSerial = Served.Module.Activity().NewestSerial(TRelease::Candidate);
  Request.Rollout.Share = kWholeShare;
  const TStartOutcome reload = Reload();
  ASSERT_EQ(reload.Result, TResult::Started);
  EXPECT_TRUE(reload.ServiceKept);
  EXPECT_FALSE(reload.CandidateBuild) << "the same candidate is not built again";
  EXPECT_EQ(Served.Module.Activity().NewestSerial(TRelease::Candidate), candidateSerial);
  EXPECT_TRUE(IsCandidateList(client.Ask(ListRequest())));
  // The client has never reconnected, so one connection means that the reload neither dropped it
  // nor left a second one behind.
  EXPECT_EQ(Served.Module.ConnectionCount(), 1u);
}

// Refusals name the problem and leave the running rollout as it was.
TEST_F(RolloutTest, ACandidateThatCannotServeIsRefusedAndTheRunningRolloutStays) {
  Request.Rollout.Share = kWholeShare;
  ASSERT_EQ(Start().Result, TResult::Started);
  // Each case starts from this copy, so only the candidate path differs and no case inherits the
  // path of the one before.
  const TStartRequest running = Request;
  struct TCase {
    const char* Name;
    std::string Candidate;
    TResult Result;
    std::string Text;
  };
  Tmp.Write("file.txt", "not a folder");
  // The link has a path of its own but leads to the release folder, so comparing the path texts
  // would not catch it.
  std::filesystem::create_directory_symlink(Tmp / "current", Tmp / "current-link");
  const std::vector<TCase> cases = {
      {"the release folder", Tmp / "current", TResult::PathWrong, kCandidateIsReleaseText},
      {"a link to it", Tmp / "current-link", TResult::PathWrong, kCandidateIsReleaseText},
      {"missing", Tmp / "missing", TResult::PathWrong, kCandidatePathWrongText},
      {"a file", Tmp / "file.txt", TResult::PathWrong, kCandidatePathWrongText},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Request = running;
    Request.Rollout.CandidatePath = c.Candidate;
    const TStartOutcome outcome = Reload();
    EXPECT_EQ(outcome.Result, c.Result);
    EXPECT_EQ(outcome.Text, c.Text);
    EXPECT_TRUE(GetsCandidate(ClientAddress(0)));
    // The list alone would not show a half-applied reload, so the settings in force are compared
    // whole with those of the running rollout.
    EXPECT_EQ(*Served.Module.Rollout().Settings(), running.Rollout);
  }
  Request = running;
  Request.Rollout.CandidatePath = Tmp / "current-link";
  // A full start refuses the same folder with the same text as a reload does.
  EXPECT_EQ(Served.Control.Start(Request).Text, kCandidateIsReleaseText);
}

}  // namespace
}  // namespace zv

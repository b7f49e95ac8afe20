// Small files answered from memory: the bytes kept of every list in memory (the
// current one, the candidate's, those connections still hold) share the one
// budget of the process, and only files that had settled when they were read
// are kept. Over real sockets on 127.0.0.1.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ServedFolder.h"
#include "protocol/UpdateProtocol.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/Wait.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using test::FileRequest;
using test::ListRequest;
using test::TReply;

constexpr size_t kFiles = 10;
constexpr size_t kFileSize = 10'000;

// File `i` of `folder`: `kFileSize` bytes of its own.
std::string FileOf(const std::string& folder, size_t i) {
  return std::string(kFileSize - folder.size(), static_cast<char>('a' + i)) + folder;
}

void WriteRelease(const test::TTempFolder& tmp, const std::string& folder) {
  for (size_t i = 0; i < kFiles; ++i)
    tmp.Write(folder + "/f" + std::to_string(i), FileOf(folder, i));
}

size_t KeptNow() { return ProcessKeptBudget().Used(); }

TStartRequest RequestFor(const test::TTempFolder& tmp, const std::string& release,
                         uint64_t keptBytes) {
  TStartRequest request = test::TServedFolder::Request(tmp / release);
  request.KeptBytes = keptBytes;
  return request;
}

// Three releases in turn behind a flipped link, each list still held by a
// connection, and a candidate: together they would keep four times what the
// budget allows, and never keep more than it. The budget binds (it is full), and
// each connection is still served the files of the list it received.
TEST(KeptBytes, EveryListInMemorySharesTheOneBudget) {
  test::TTempFolder tmp;
  const char* releases[] = {"r1", "r2", "r3"};
  for (const char* folder : releases) WriteRelease(tmp, folder);
  WriteRelease(tmp, "candidate");
  tmp.WaitUntilSettled();
  constexpr uint64_t kBudget = 15 * kFileSize;
  const std::string link = tmp / "release";
  std::filesystem::create_directory_symlink(tmp / "r1", link);
  test::TServedFolder served;
  TStartRequest request = RequestFor(tmp, "release", kBudget);
  request.Rollout = {.CandidatePath = tmp / "candidate", .CandidateVersion = "2.0.0.0"};
  ASSERT_EQ(served.Control.Start(request).Result, TStartOutcome::TResult::Started);
  std::vector<std::unique_ptr<test::TTestClient>> clients;
  for (const char* release : releases) {
    if (!clients.empty()) {
      std::filesystem::create_directory_symlink(tmp / release, link + ".new");
      std::filesystem::rename(link + ".new", link);
      ASSERT_TRUE(served.Module.BuildFileList());
    }
    clients.push_back(std::make_unique<test::TTestClient>(served.Port()));
    clients.back()->Ask(ListRequest());
    EXPECT_LE(KeptNow(), kBudget) << release;
    EXPECT_GE(KeptNow(), kBudget - kFileSize) << release;
  }
  for (size_t c = 0; c < clients.size(); ++c) {
    for (size_t i = 0; i < kFiles; ++i) {
      EXPECT_EQ(clients[c]->Ask(FileRequest("f" + std::to_string(i))),
                (TReply{rspFileData, FileOf(releases[c], i)}))
          << releases[c] << " f" << i;
    }
  }
  EXPECT_LE(KeptNow(), kBudget);
}

// The budget to the byte: files of 100, 200 and 300 bytes all fit 600 bytes; at
// 599 any two are kept; 0 keeps none. Every file is served whole either way.
TEST(KeptBytes, TheBudgetHoldsAtItsEdge) {
  test::TTempFolder tmp;
  tmp.Write("release/a", std::string(100, 'a'));
  tmp.Write("release/b", std::string(200, 'b'));
  tmp.Write("release/c", std::string(300, 'c'));
  tmp.WaitUntilSettled();
  struct Case {
    uint64_t Budget;
    size_t Least;
    size_t Most;
  };
  for (const Case& c : {Case{600, 600, 600}, Case{599, 300, 500}, Case{0, 0, 0}}) {
    test::TServedFolder served;
    ASSERT_EQ(served.Control.Start(RequestFor(tmp, "release", c.Budget)).Result,
              TStartOutcome::TResult::Started);
    EXPECT_GE(KeptNow(), c.Least) << c.Budget;
    EXPECT_LE(KeptNow(), c.Most) << c.Budget;
    test::TTestClient client(served.Port());
    client.Ask(ListRequest());
    EXPECT_EQ(client.Ask(FileRequest("c")), (TReply{rspFileData, std::string(300, 'c')}));
    EXPECT_EQ(client.Ask(FileRequest("a")), (TReply{rspFileData, std::string(100, 'a')}));
  }
}

// A reload that lowers the budget lets go of the bytes above it at once, though
// no list is built again; 0 lets go of all.
TEST(KeptBytes, AReloadThatLowersTheBudgetLetsGoAtOnce) {
  test::TTempFolder tmp;
  WriteRelease(tmp, "release");
  tmp.WaitUntilSettled();
  test::TServedFolder served;
  TStartRequest request = RequestFor(tmp, "release", kFiles * kFileSize);
  ASSERT_EQ(served.Control.Start(request).Result, TStartOutcome::TResult::Started);
  EXPECT_EQ(KeptNow(), kFiles * kFileSize);
  for (const uint64_t lower : {uint64_t{3 * kFileSize + 5}, uint64_t{0}}) {
    request.KeptBytes = lower;
    const TStartOutcome reload = served.Control.Reload(request);
    EXPECT_TRUE(reload.ServiceKept);
    EXPECT_LE(KeptNow(), lower);
  }
  test::TTestClient client(served.Port());
  client.Ask(ListRequest());
  EXPECT_EQ(client.Ask(FileRequest("f3")), (TReply{rspFileData, FileOf("release", 3)}));
}

// Files written just before the build are not kept: a second write within the
// same tick could hide behind their stamp. Once they have settled, the watch
// builds the list once more, and keeps them then.
TEST(KeptBytes, FilesChangedJustNowAreKeptOnceTheySettle) {
  test::TTempFolder tmp;
  WriteRelease(tmp, "release");
  test::TServedFolder served;
  ASSERT_EQ(served.Control.Start(RequestFor(tmp, "release", TKeptBudget::kDefaultLimit)).Result,
            TStartOutcome::TResult::Started);
  EXPECT_EQ(KeptNow(), 0u);
  test::TTestClient client(served.Port());
  client.Ask(ListRequest());
  EXPECT_EQ(client.Ask(FileRequest("f1")), (TReply{rspFileData, FileOf("release", 1)}));
  EXPECT_TRUE(test::WaitFor([] { return KeptNow() == kFiles * kFileSize; }, 10s)) << KeptNow();
  client.Ask(ListRequest());
  EXPECT_EQ(client.Ask(FileRequest("f1")), (TReply{rspFileData, FileOf("release", 1)}));
}

}  // namespace
}  // namespace zv

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "digest/KeptContent.h"
#include "fs/FileDescriptor.h"
#include "support/TempFolder.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::system_clock;
using test::TTempFolder;

int64_t NsOf(TClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Lets go of everything it holds when asked, counting the calls.
class TTestHolder final : public TKeptHolder {
 public:
  void LetGoAbove(const TKeptBudget&) override {
    ++Calls;
    Held.clear();
  }
  std::vector<TKeptBytes> Held;
  int Calls = 0;
};

struct TOpenFile {
  TFileDescriptor File;
  TFileStamp Stamp;
};

TOpenFile OpenWith(const std::string& path) {
  TOpenFile opened{TFileDescriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC)), {}};
  struct stat facts {};
  EXPECT_EQ(fstat(opened.File.Get(), &facts), 0);
  opened.Stamp = StampOf(facts);
  return opened;
}

// The budget holds to the byte: what fits is counted, one byte more is refused
// and counts nothing; bytes given back make room again.
TEST(KeptBudget, TakesUpToItsLimitToTheByte) {
  TKeptBudget budget(10);
  EXPECT_TRUE(budget.Take(4));
  EXPECT_FALSE(budget.Take(7));
  EXPECT_EQ(budget.Used(), 4u);
  EXPECT_TRUE(budget.Take(6));
  EXPECT_FALSE(budget.Take(1));
  EXPECT_EQ(budget.Used(), 10u);
  budget.Give(6);
  EXPECT_TRUE(budget.Take(6));
  EXPECT_FALSE(TKeptBudget(0).Take(1));
  EXPECT_FALSE(budget.Take(SIZE_MAX));
}

// Lowered below what is kept, the budget has its holders let go; raised, or
// lowered to what is kept still, it asks nobody.
TEST(KeptBudget, ALowerLimitHasTheHoldersLetGo) {
  TTempFolder tmp;
  const std::string path = tmp.Write("f", "12345");
  tmp.WaitUntilSettled();
  TKeptBudget budget(100);
  TTestHolder holder;
  budget.Register(holder);
  const TContentKeeper keeper(budget, 64);
  const TOpenFile opened = OpenWith(path);
  holder.Held.push_back(keeper.Keep(opened.File.Get(), opened.Stamp, "d", "12345"));
  ASSERT_NE(holder.Held.back(), nullptr);
  budget.SetLimit(200);
  budget.SetLimit(5);
  EXPECT_EQ(holder.Calls, 0);
  budget.SetLimit(4);
  EXPECT_EQ(holder.Calls, 1);
  EXPECT_EQ(budget.Used(), 0u);
  budget.Unregister(holder);
}

// What a keeper reads into memory: files of a size it keeps that had settled by
// the time they were opened.
TEST(ContentKeeper, WantsSettledFilesOfASizeItKeeps) {
  const TContentKeeper keeper(ProcessKeptBudget(), 64);
  const auto now = TClock::now();
  const auto stamp = [](int64_t size, TClock::time_point changed) {
    return TFileStamp{1, 2, size, NsOf(changed - 1h), NsOf(changed)};
  };
  struct Case {
    const char* What;
    TFileStamp Stamp;
    bool Wanted;
  };
  const Case cases[] = {
      {"settled", stamp(10, now - 3s), true},
      {"settled at the margin", stamp(10, now - kStampTickMargin), true},
      {"at the limit", stamp(64, now - 3s), true},
      {"changed within the margin", stamp(10, now - 1900ms), false},
      {"changed in the future", stamp(10, now + 1h), false},
      {"over the limit", stamp(65, now - 3s), false},
      {"empty", stamp(0, now - 3s), false},
  };
  for (const Case& c : cases) EXPECT_EQ(keeper.Wants(c.Stamp, now), c.Wanted) << c.What;
}

// Bytes are kept only while the open file still has the stamp it was opened
// with: a write during the read leaves nothing kept and the budget untouched.
TEST(ContentKeeper, KeepsNothingOfAFileWrittenAfterItsOpen) {
  TTempFolder tmp;
  const std::string path = tmp.Write("f", "first");
  tmp.WaitUntilSettled();
  TKeptBudget budget;
  const TContentKeeper keeper(budget, 64);
  const TOpenFile opened = OpenWith(path);
  const TKeptBytes kept = keeper.Keep(opened.File.Get(), opened.Stamp, "d", "first");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->Bytes, "first");
  EXPECT_EQ(kept->Digest(), "d");
  EXPECT_EQ(budget.Used(), 5u);

  const TOpenFile reopened = OpenWith(path);
  tmp.Write("f", "fresh");  // the same size, so only the times tell
  EXPECT_EQ(keeper.Keep(reopened.File.Get(), reopened.Stamp, "d", "first"), nullptr);
  // Bytes that are not the whole file as its stamp tells, or without a digest.
  const TOpenFile now = OpenWith(path);
  EXPECT_EQ(keeper.Keep(now.File.Get(), now.Stamp, "d", "fres"), nullptr);
  EXPECT_EQ(keeper.Keep(now.File.Get(), now.Stamp, "", "fresh"), nullptr);
  EXPECT_EQ(budget.Used(), 5u);
}

}  // namespace
}  // namespace zv

// A folder watch that cannot start is reported as what it is, and the service
// serves the list it built all the same.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "ServedFolder.h"
#include "fs/FolderMonitor.h"
#include "protocol/UpdateProtocol.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"

namespace zv {
namespace {

// A monitor that the system refuses, as when the inotify watch limit is reached.
class TRefusedMonitor final : public TFolderMonitor {
 public:
  void SetActive(bool active) override {
    if (active) throw TSystemError(ENOSPC);
  }
  bool Active() const override { return false; }
};

TEST(WatchFailure, TheStatusNamesTheWatchAndTheServiceServes) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  test::TServedFolder served([] { return std::make_unique<TRefusedMonitor>(); });
  const TStartOutcome outcome = served.Start(tmp / "release");
  ASSERT_EQ(outcome.Result, TStartOutcome::TResult::Started);
  EXPECT_EQ(outcome.WatchError, ENOSPC);
  EXPECT_EQ(outcome.Text,
            "软件发布目录无法监视: System Error.  Code: 28.  No space left on device");
  EXPECT_EQ(served.Module.StatusText(), outcome.Text);
  EXPECT_THAT(test::TTestClient(served.Port()).Ask(test::ListRequest()).Body,
              testing::HasSubstr("a.txt|3|"));
  EXPECT_THAT(WatchLimitHint(ENOSPC), testing::HasSubstr("fs.inotify.max_user_watches"));
  EXPECT_THAT(WatchLimitHint(EMFILE), testing::HasSubstr("fs.inotify.max_user_instances"));
  EXPECT_EQ(WatchLimitHint(EACCES), "");
}

}  // namespace
}  // namespace zv

// zvud when the host's inotify watch limit is reached: the failure is logged as
// what it is, with the setting that raises the limit, and the service serves the
// list it built. The limit is the whole host's, so this test runs alone (its
// program is a serial CTest case) and puts the old value back whatever happens.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/ZvudLog.h"
#include "support/ZvudProcess.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

constexpr char kWatchLimit[] = "/proc/sys/fs/inotify/max_user_watches";

// Sets the host's watch limit for as long as it lives.
class TWatchLimit {
 public:
  explicit TWatchLimit(long limit) {
    std::ifstream(kWatchLimit) >> Old;
    Set(limit);
  }
  ~TWatchLimit() { Set(Old); }
  TWatchLimit(const TWatchLimit&) = delete;
  TWatchLimit& operator=(const TWatchLimit&) = delete;

  bool Changed() const { return Old > 0; }

 private:
  static void Set(long limit) { std::ofstream(kWatchLimit) << limit; }
  long Old = 0;
};

bool CanSetWatchLimit() { return geteuid() == 0 && access(kWatchLimit, W_OK) == 0; }

TEST(ZvudWatchLimit, AReachedLimitIsLoggedAsAWatchFailureAndTheListIsServed) {
  if (!CanSetWatchLimit()) GTEST_SKIP() << "needs root and a writable " << kWatchLimit;
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  const TWatchLimit limit(0);  // no watch at all, whatever else holds some
  ASSERT_TRUE(limit.Changed());
  test::TChildProcess zvud = test::StartZvud({"--release-dir", tmp / "release", "--port", "0"});
  const uint16_t port = test::NextPublishedPort(zvud, 10s);
  ASSERT_NE(port, 0) << zvud.Output();
  EXPECT_THAT(zvud.Output(),
              testing::HasSubstr("ERROR the release folder cannot be watched, changes in it will "
                                 "not reach the list: No space left on device (the inotify watch "
                                 "limit is reached; raise it with sysctl "
                                 "fs.inotify.max_user_watches)"));
  EXPECT_THAT(zvud.Output(), testing::Not(testing::HasSubstr("TCP端口")));
  EXPECT_THAT(test::TTestClient(port).Ask(test::ListRequest()).Body,
              testing::HasSubstr("a.txt|3|"));
}

}  // namespace
}  // namespace zv

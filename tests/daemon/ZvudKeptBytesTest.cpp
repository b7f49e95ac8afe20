// Small files answered from memory through zvud as a child process, over real
// sockets: never the bytes of a read that a same-size rewrite within one tick
// of the file system clock has made stale.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "digest/MD5.h"
#include "fs/FileAttributes.h"
#include "protocol/UpdateProtocol.h"
#include "support/CoarseClockFolder.h"
#include "support/TestClient.h"
#include "support/Wait.h"
#include "support/ZvudLog.h"
#include "support/ZvudProcess.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

// Rewrites `path` in place, so that its inode stays.
void Overwrite(const std::string& path, const std::string& content) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(file.flush());
}

TFileStamp StampAt(const std::string& path) {
  struct stat facts {};
  EXPECT_EQ(stat(path.c_str(), &facts), 0);
  return StampOf(facts);
}

// On a polled folder whose times tick by the second, a file written, listed and
// written again with as many bytes within one second keeps its stamp, and no
// poll can see the change. The build read it young, so its bytes are not kept:
// the client gets the file as it is; and once it has settled the watch builds
// the list again, so the list's digest is mended too.
TEST(ZvudKeptBytes, ASameSizeRewriteWithinOneTickIsNeverServedStale) {
  test::TCoarseClockFolder disk;
  if (!disk.Mounted()) GTEST_SKIP() << "needs root, a loop device and mkfs.ext2";
  const std::string release = disk / "release";
  std::filesystem::create_directory(release);
  const std::string path = release + "/app.txt";
  const std::string first = "v1 aaaa";
  const std::string second = "v2 bbbb";
  std::optional<test::TChildProcess> zvud;
  uint16_t port = 0;
  // The start and the rewrite must fall within one second of the clock: begin
  // just after a second turns, and try again if the machine was too slow.
  bool oneTick = false;
  for (int attempt = 0; attempt < 10 && !oneTick; ++attempt) {
    zvud.reset();
    const auto now = std::chrono::system_clock::now();
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 10ms);
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << first; }
    const TFileStamp written = StampAt(path);
    zvud.emplace(test::ZvudArgv(
        {"--release-dir", release, "--port", "0", "--watch", "poll", "--poll-seconds", "1"}));
    port = test::NextPublishedPort(*zvud, 10s);
    ASSERT_NE(port, 0) << zvud->Output();
    Overwrite(path, second);
    oneTick = StampAt(path) == written;
  }
  ASSERT_TRUE(oneTick) << "no rewrite within one second of the start in 10 tries";

  test::TTestClient client(port);
  EXPECT_NE(client.Ask(test::ListRequest()).Body.find("app.txt|7|" + MD5Text(first)),
            std::string::npos);
  EXPECT_EQ(client.Ask(test::FileRequest("app.txt")), (test::TReply{rspFileData, second}));
  EXPECT_TRUE(test::WaitFor(
      [&] {
        return client.Ask(test::ListRequest()).Body.find("app.txt|7|" + MD5Text(second)) !=
               std::string::npos;
      },
      10s))
      << zvud->Output();
  EXPECT_EQ(client.Ask(test::FileRequest("app.txt")), (test::TReply{rspFileData, second}));
}

}  // namespace
}  // namespace zv

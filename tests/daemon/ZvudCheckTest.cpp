// zvud --check: the verdict on the settings and the folder, without serving.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "daemon/ZvudCheck.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/Unprivileged.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

struct TCheckRun {
  int Code = -1;
  std::string Out;
  std::string Err;
};

TCheckRun Check(const std::string& config) {
  TZvudOptions options;
  options.ConfigFile = config;
  std::ostringstream out;
  std::ostringstream err;
  const int code = RunZvudCheck(options, out, err);
  return {code, out.str(), err.str()};
}

std::string Settings(const std::string& folder, const std::string& more = "") {
  return "[ZelvaneUpgradeServer]\nServicePort=9100\nReleasePath=" + folder + "\nUpgradeType=1\n" +
         more;
}

TEST(ZvudCheck, AGoodSetupPrintsWhatWouldBePublished) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  tmp.Write("release/程序/说明.txt", "说明");
  tmp.Write("release/.hidden", "listed too");
  const std::string config =
      tmp.Write("UpgradeServer.ini", Settings(tmp / "release", "AppVersion=1.02.3.4\n"));
  const TCheckRun run = Check(config);
  EXPECT_EQ(run.Code, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(run.Out, "settings file: " + config + "\nrelease folder: " + tmp / "release" +
                         "\nfiles: 3\nbytes: 19\nport: 9100\nversion line: 1,1.2.3.4\n");
}

// Each reason names what to mend; nothing is printed as if it would be published.
TEST(ZvudCheck, ABadSetupExitsOneWithTheReason) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  tmp.Write("plain.txt", "a file");
  const struct {
    const char* name;
    std::string settings;
    std::string reason;
  } cases[] = {
      {"missing folder", Settings(tmp / "gone"),
       "the release folder " + tmp / "gone" + " cannot be used: No such file or directory"},
      {"file as folder", Settings(tmp / "plain.txt"),
       "the release folder " + tmp / "plain.txt" + " is not a folder"},
      {"no folder", "[ZelvaneUpgradeServer]\nServicePort=9100\n", "no release folder is set"},
      {"three version parts", Settings(tmp / "release", "AppVersion=1.2.3\n"),
       "AppVersion has fewer than four parts: List index out of bounds (3)"},
      {"port too high",
       "[ZelvaneUpgradeServer]\nServicePort=65536\nReleasePath=" + tmp / "release" + "\n",
       "the port 65536 is not between 0 and 65535"},
      {"negative port",
       "[ZelvaneUpgradeServer]\nServicePort=-1\nReleasePath=" + tmp / "release" + "\n",
       "the port -1 is not between 0 and 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TCheckRun run = Check(tmp.Write("UpgradeServer.ini", c.settings));
    EXPECT_EQ(run.Code, 1);
    EXPECT_THAT(run.Err, testing::StartsWith("zvud: "));
    EXPECT_THAT(run.Err, HasSubstr(c.reason));
    EXPECT_EQ(run.Out, "");
  }
}

// A settings file that is there but cannot be read is not taken for an empty one.
TEST(ZvudCheck, AnUnreadableSettingsFileExitsOne) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  const std::string config = tmp.Write("UpgradeServer.ini", Settings(tmp / "release"));
  ASSERT_EQ(chmod(config.c_str(), 0), 0);
  const std::string outcome = test::RunUnprivileged([&config] {
    const TCheckRun run = Check(config);
    return std::to_string(run.Code) + " " + run.Err + run.Out;
  });
  EXPECT_EQ(outcome, "1 zvud: " + config + ": cannot be read: Permission denied\n");

  const TCheckRun folder = Check(tmp / "release");
  EXPECT_EQ(folder.Code, 1);
  EXPECT_THAT(folder.Err, HasSubstr(tmp / "release" + ": is a folder, not a settings file"));
}

// The command line lies over the file as it does for a start, and a missing
// settings file gives the defaults, said so.
TEST(ZvudCheck, TheProgramChecksWithoutListening) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  // stdout joins standard error, which the test reads.
  test::TChildProcess good({"/bin/sh", "-c", "exec \"$0\" \"$@\" 1>&2", ZVUD_PATH, "--check",
                            "--config", tmp / "none.ini", "--release-dir", tmp / "release",
                            "--port", "1", "--app-version", "2.0.0.1"});
  EXPECT_EQ(good.Wait(15s), 0) << good.Output();
  EXPECT_THAT(good.Output(), HasSubstr("settings file: " + tmp / "none.ini" + " (missing"));
  EXPECT_THAT(good.Output(), HasSubstr("files: 1\nbytes: 3\nport: 1\nversion line: 0,2.0.0.1\n"));

  test::TChildProcess bad(
      {ZVUD_PATH, "--check", "--config", tmp / "none.ini", "--release-dir", tmp / "gone"});
  EXPECT_EQ(bad.Wait(15s), 1) << bad.Output();
  EXPECT_THAT(bad.Output(), HasSubstr("cannot be used: No such file or directory"));
}

}  // namespace
}  // namespace zv

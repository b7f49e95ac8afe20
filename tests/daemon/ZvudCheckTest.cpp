// zvud --check: the verdict on the settings and the folder, without serving.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "daemon/ZvudCheck.h"
#include "rollout/RolloutRule.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/Unprivileged.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// What one check gave back. Code starts at -1, which is neither of the two exit codes the tests
// expect.
struct TCheckRun {
  int Code = -1;
  std::string Out;
  std::string Err;
};

// Runs the check inside the test process with the settings file as its sole option. The report and
// the errors go to separate streams, so a test can show that one of them stayed empty.
TCheckRun Check(const std::string& config) {
  TZvudOptions options;
  options.ConfigFile = config;
  std::ostringstream out;
  std::ostringstream err;
  const int code = RunZvudCheck(options, out, err);
  return {code, out.str(), err.str()};
}

// The text of a settings file with a valid port, folder and upgrade type. `more` lands in the same
// section, so it must hold further KEY=value lines and no new header. UpgradeType=1 is the "1," in
// front of the version lines expected below.
std::string Settings(const std::string& folder, const std::string& more = "") {
  return "[ZelvaneUpgradeServer]\nServicePort=9100\nReleasePath=" + folder + "\nUpgradeType=1\n" +
         more;
}

TEST(ZvudCheck, AGoodSetupPrintsWhatWouldBePublished) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  tmp.Write("release/程序/说明.txt", "说明");
  // Hidden files count too: 3 bytes of "abc", 6 of the two Chinese characters in UTF-8 and 10 here
  // make the 19 bytes in 3 files expected below.
  tmp.Write("release/.hidden", "listed too");
  // The settings file lies beside the release folder, not in it, or it would be counted as well.
  // The version part "02" is read as a number and printed as 2.
  const std::string config =
      tmp.Write("UpgradeServer.ini", Settings(tmp / "release", "AppVersion=1.02.3.4\n"));
  const TCheckRun run = Check(config);
  EXPECT_EQ(run.Code, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  // The report is matched from both ends because the open-file limit in the middle depends on the
  // machine that runs the test.
  EXPECT_THAT(run.Out, testing::StartsWith(
                           "settings file: " + config + "\nrelease folder: " + tmp / "release" +
                           "\nfiles: 3\nbytes: 19\nport: 9100\nversion line: 1,1.2.3.4\n"
                           "rollout: no candidate: every client gets the release folder\n"
                           "budgets: none\nopen-file limit: "));
  EXPECT_THAT(run.Out, testing::EndsWith(" (needed: 4160)\nkept bytes: 32MB of files up to 64 "
                                         "KiB, for every list together\nmetrics: none\n"));
  // Writes over the same settings file, which works because the earlier check has already
  // returned.
  const TCheckRun none =
      Check(tmp.Write("UpgradeServer.ini", Settings(tmp / "release", "KeptBytes=0\n")));
  EXPECT_THAT(none.Out, HasSubstr("\nkept bytes: none, every file is read from the folder\n"));

  const TCheckRun metrics =
      Check(tmp.Write("UpgradeServer.ini", Settings(tmp / "release", "Metrics=[::1]:9101\n")));
  EXPECT_THAT(metrics.Out, testing::EndsWith("\nmetrics: http://[::1]:9101/metrics, status page "
                                             "http://[::1]:9101/\n"));
  // A port alone is refused instead of being taken as "any address": the metrics listener needs
  // its host spelled out.
  const TCheckRun bad =
      Check(tmp.Write("UpgradeServer.ini", Settings(tmp / "release", "Metrics=9101\n")));
  EXPECT_EQ(bad.Code, 1);
  EXPECT_THAT(bad.Err, HasSubstr("Metrics: \"9101\" is no HOST:PORT"));
}

// The budgets in words, and a warning when the open-file limit cannot hold the
// transfers they let run (a socket and a file each).
TEST(ZvudCheck, BudgetsArePrintedAndAShortOpenFileLimitIsWarnedOf) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  // Rates may be given in bits but are printed in bytes, in steps of 1000: 800 Mbit / 8 is 100MB/s
  // and 20 Mbit / 8 is 2500kB/s. A million transfers push the need above the usual open-file
  // limit.
  const TCheckRun run = Check(
      tmp.Write("UpgradeServer.ini", Settings(tmp / "release",
                                              "MaxRate=800Mbit\nSiteRates=10.1.0.0/16 20Mbit\n"
                                              "MaxTransfers=1000000\n")));
  // A limit that is too low is a warning in the report, not an error, so the exit code stays 0.
  EXPECT_EQ(run.Code, 0) << run.Err;
  EXPECT_THAT(run.Out, HasSubstr("\nbudgets: 100MB/s in all, 10.1.0.0/16 2500kB/s, 1000000 file "
                                 "transfers at once\n"));
  // Two descriptors for each of 1000000 transfers make 2000000, and 64 more are counted on top.
  EXPECT_THAT(run.Out, HasSubstr(" (needed: 2000064)\nwarning: the open-file limit of "));
}

// Each reason names what to mend; nothing is printed as if it would be published.
TEST(ZvudCheck, ABadSetupExitsOneWithTheReason) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  tmp.Write("plain.txt", "a file");
  // `reason` need only be part of the error. Where it ends after the key, as in "MaxTransfers: ",
  // the test asks that the right setting is blamed and leaves the wording open.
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
      {"candidate is the release", Settings(tmp / "release", "CandidatePath=" + tmp / "release/"),
       "the candidate folder " + tmp / "release/" + " is the release folder itself"},
      {"candidate missing", Settings(tmp / "release", "CandidatePath=" + tmp / "gone"),
       "the candidate folder " + tmp / "gone" + " cannot be used: No such file or directory"},
      {"percent with three decimals", Settings(tmp / "release", "RolloutPercent=0.125"),
       "RolloutPercent: \"0.125\" has more than two decimals"},
      {"time without offset", Settings(tmp / "release", "RolloutSchedule=2026-12-14T09:00 5"),
       "RolloutSchedule: step 1: \"2026-12-14T09:00\" has no offset"},
      {"steps out of order",
       Settings(tmp / "release", "RolloutSchedule=2026-12-15T09:00Z 25, 2026-12-14T09:00Z 50"),
       "RolloutSchedule: step 2 is not after step 1"},
      {"no prefix", Settings(tmp / "release", "RolloutFirst=10.0.0.0/40"), "RolloutFirst: "},
      {"rate without unit", Settings(tmp / "release", "MaxRate=fast"),
       "MaxRate: \"fast\" is not a rate"},
      {"site without rate", Settings(tmp / "release", "SiteRates=10.1.0.0/16 2MB, 10.2.0.0/16"),
       "SiteRates: entry 2: "},
      {"negative count", Settings(tmp / "release", "MaxTransfers=-3"), "MaxTransfers: "},
  };
  // The cases share one settings file, written anew for each; the trace adds the case's name to a
  // failure, since the checks below look alike for all of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TCheckRun run = Check(tmp.Write("UpgradeServer.ini", c.settings));
    EXPECT_EQ(run.Code, 1);
    EXPECT_THAT(run.Err, testing::StartsWith("zvud: "));
    EXPECT_THAT(run.Err, HasSubstr(c.reason));
    // The report may be printed only once everything has passed. A rollout error found after the
    // folder was read must not leave the file count behind on the output.
    EXPECT_EQ(run.Out, "");
  }
}

// --client tells which release one client gets now and at each step to come.
TEST(ZvudCheck, AClientIsToldItsReleaseNowAndAtEachStep) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  tmp.Write("next/a.txt", "abcd");
  // One step lies far in the past and one far ahead, so the outcome does not depend on the day: 1
  // % applies now and 100 % is still to come. 09:00 at +08:00 is printed as 01:00Z.
  const std::string config = tmp.Write(
      "UpgradeServer.ini",
      Settings(tmp / "release", "CandidatePath=" + tmp / "next" +
                                    "\nCandidateVersion=2.0.0.0\nRolloutFirst=10.20.0.0/16\n"
                                    "RolloutSchedule=2000-01-01T00:00Z 1, 2999-01-01T09:00+08:00 "
                                    "100\n"));
  TZvudOptions options;
  options.ConfigFile = config;
  // Reuses the same options for each client, so the parsed address and its text must be set
  // together, or the report would name one client and judge another. The exit code is checked with
  // EXPECT because ASSERT cannot be used in a lambda that returns a value.
  const auto check = [&](const std::string& client) {
    options.Client = ClientAddressFrom(client);
    options.ClientText = client;
    std::ostringstream out, err;
    EXPECT_EQ(RunZvudCheck(options, out, err), 0) << err.str();
    return out.str();
  };
  const std::string canary = check("10.20.3.4");
  EXPECT_THAT(canary, HasSubstr("rollout: candidate " + tmp / "next" +
                                " (version 2.0.0.0) for 1 % of clients and always for "
                                "10.20.0.0/16; next step 2999-01-01T01:00:00Z 100 %\n"));
  // The candidate is counted on its own, 4 bytes against the release's 3, and its version line
  // takes the same upgrade type with CandidateVersion.
  EXPECT_THAT(canary, HasSubstr("candidate files: 1\ncandidate bytes: 4\n"
                                "candidate version line: 1,2.0.0.0\n"));
  EXPECT_THAT(canary, HasSubstr("client 10.20.3.4 gets the candidate now (inside RolloutFirst)\n"
                                "from 2999-01-01T01:00:00Z (100 %): the candidate\n"));
  // Its bucket tells from which share on it gets the candidate.
  const std::string other = check("192.0.2.7");
  const TAddressBytes bytes = ClientAddressFrom("192.0.2.7");
  // The bucket depends on the address and the candidate's version, so the test computes it instead
  // of fixing a number. Buckets count hundredths of a percent: at 1 % those below 100 get the
  // candidate. The smallest share that reaches a client is its bucket plus one, so bucket 100
  // needs 101, which is 1.01 %.
  const uint32_t bucket = RolloutBucket(bytes, "2.0.0.0");
  EXPECT_THAT(other, HasSubstr("client 192.0.2.7 gets " +
                               std::string(bucket < 100 ? "the candidate" : "the current release") +
                               " now (it gets the candidate from a share of " +
                               SharePercentText(bucket + 1) +
                               " % up)\n"
                               "from 2999-01-01T01:00:00Z (100 %): the candidate\n"));
}

// A settings file that is there but cannot be read is not taken for an empty one.
TEST(ZvudCheck, AnUnreadableSettingsFileExitsOne) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  const std::string config = tmp.Write("UpgradeServer.ini", Settings(tmp / "release"));
  // Root can read a file of mode 0 all the same, so the check has to run without privileges to
  // meet the error.
  ASSERT_EQ(chmod(config.c_str(), 0), 0);
  // Code, errors and report come back as one string. The expected text ends with the error line,
  // which also shows that no report was printed.
  const std::string outcome = test::RunUnprivileged([&config] {
    const TCheckRun run = Check(config);
    return std::to_string(run.Code) + " " + run.Err + run.Out;
  });
  EXPECT_EQ(outcome, "1 zvud: " + config + ": cannot be read: Permission denied\n");
}

// Whatever the path names, the check reads no more than a settings file may
// hold and waits on nothing: a FIFO or a device is refused unread.
TEST(ZvudCheck, ASettingsPathThatIsNoSettingsFileExitsOneSayingWhatItIs) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  const std::string fifo = tmp / "fifo.ini";
  // Opening a FIFO to read normally blocks until a writer comes, and none does here: a check that
  // opened it that way would hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = tmp / "zero.ini";
  // The link is followed, so the error names the device behind it. Reading /dev/zero would never
  // reach an end.
  std::filesystem::create_symlink("/dev/zero", zero);
  const std::string large = tmp.Write("large.ini", Settings(tmp / "release"));
  // One byte above the limit of 1048576. The file still begins with valid settings, so its size is
  // the sole reason to refuse it.
  ASSERT_EQ(truncate(large.c_str(), (1 << 20) + 1), 0);
  const std::pair<std::string, std::string> cases[] = {
      {tmp / "release", "is a folder, not a regular file"},
      {fifo, "is a FIFO, not a regular file"},
      {zero, "is a character device, not a regular file"},
      {large, "is larger than 1048576 bytes"},
  };
  for (const auto& [config, why] : cases) {
    const TCheckRun run = Check(config);
    EXPECT_EQ(run.Code, 1) << config;
    // Compares the whole error, so a second message or a different path would fail too.
    EXPECT_EQ(run.Err, "zvud: " + config + ": " + why + "\n");
  }
}

// The command line lies over the file as it does for a start, and a missing
// settings file gives the defaults, said so.
TEST(ZvudCheck, TheProgramChecksWithoutListening) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  // stdout joins standard error, which the test reads.
  // No file beside the zvud of the build: the defaults, said so.
  test::TChildProcess good({"/bin/sh", "-c", "exec \"$0\" \"$@\" 1>&2", ZVUD_PATH, "--check",
                            "--release-dir", tmp / "release", "--port", "1", "--app-version",
                            "2.0.0.1"});
  // The shell's exec puts zvud in its own place, so this is zvud's exit code. A run that outlasts
  // the 15 s gives no code, which does not equal 0 either.
  EXPECT_EQ(good.Wait(15s), 0) << good.Output();
  EXPECT_THAT(good.Output(),
              HasSubstr(" (no such file: the defaults below and the command line apply)\n"));
  EXPECT_THAT(good.Output(), HasSubstr("files: 1\nbytes: 3\nport: 1\nversion line: 0,2.0.0.1\n"));

  // A file named by --config must be there, or a reload's check passes for
  // a file that has gone.
  test::TChildProcess named(
      {ZVUD_PATH, "--check", "--config", tmp / "none.ini", "--release-dir", tmp / "release"});
  // The release folder given here is missing as well, but the error expected is the one about the
  // settings file.
  EXPECT_EQ(named.Wait(15s), 1) << named.Output();
  EXPECT_THAT(named.Output(), HasSubstr("zvud: " + tmp / "none.ini" + ": no such file\n"));

  // A folder from the command line is held to the same rule as one from the file: the defaults do
  // not step in for it.
  test::TChildProcess bad({ZVUD_PATH, "--check", "--release-dir", tmp / "gone"});
  EXPECT_EQ(bad.Wait(15s), 1) << bad.Output();
  EXPECT_THAT(bad.Output(), HasSubstr("cannot be used: No such file or directory"));
}

}  // namespace
}  // namespace zv

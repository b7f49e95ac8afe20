/*
 * Checks how the service's settings are read from and written to an ini file, and which file is
 * chosen for them. Version text is followed through its stages: splitting into parts, reading a
 * part as a number, and joining four numbers again. File tests work in temporary folders and go
 * through ReadServiceKeys or WriteSettings, while the path tests compare names only. The last test
 * changes the process environment and puts it back before it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "settings/ServerSettings.h"
#include "support/TempFolder.h"

namespace zv {
namespace {

using Parts = std::vector<std::string>;

TEST(ServerSettings, VersionSplitsIntoParts) {
  // Dots and blanks both separate, and blanks around a dot add no part of their own. Two dots in a
  // row or a dot at either end give an empty part, but a leading blank does not. Inside quotes a
  // dot is plain text and a doubled quote stands for one; an unclosed quote runs to the end.
  const std::pair<const char*, Parts> cases[] = {
      {"2.0.0.5", {"2", "0", "0", "5"}},
      {"2 0 0 5", {"2", "0", "0", "5"}},
      {"2 . 0 . 0 . 5", {"2", "0", "0", "5"}},
      {"1..3.4", {"1", "", "3", "4"}},
      {".1.2.3", {"", "1", "2", "3"}},
      {"2.0.0.5.", {"2", "0", "0", "5", ""}},
      {"3.0.0.0 beta", {"3", "0", "0", "0", "beta"}},
      {"1.2.3", {"1", "2", "3"}},
      {"", {}},
      {"\t 1.2", {"1", "2"}},
      {"\"1.5\".\"a\"\"b\".\"open", {"1.5", "a\"b", "open"}},
      {"版本.2", {"版本", "2"}},
  };
  for (const auto& [value, parts] : cases) EXPECT_EQ(SplitAppVersion(value), parts) << value;
}

TEST(ServerSettings, VersionPartsReadAsNumbers) {
  // Halves go to the even neighbour, so "2.5" gives 2 but "3.5" gives 4. Text that is no number,
  // or is too large for 32 bits, gives 0 instead of an error.
  const std::pair<const char*, int32_t> cases[] = {
      {"5", 5},   {"02", 2},  {"150", 150}, {"-1", -1}, {"+3", 3},  {"x", 0},           {"", 0},
      {"2.5", 2}, {"3.5", 4}, {"1e1", 10},  {"inf", 0}, {"1 2", 0}, {"99999999999", 0},
  };
  for (const auto& [part, value] : cases) EXPECT_EQ(VersionPartValue(part), value) << part;
}

TEST(ServerSettings, StoredVersionBecomesTheVersionText) {
  // Only the first four parts count, so "beta" is dropped, and "x" becomes 0.
  EXPECT_EQ(AppVersionFromStored("2.0.0.5 beta"), "2.0.0.5");
  EXPECT_EQ(AppVersionFromStored("1.x.3.4"), "1.0.3.4");
  EXPECT_EQ(AppVersionFromStored("1.02.3.4"), "1.2.3.4");
  // The message names the first missing part, counted from 0: "1.2.3" fills indexes 0 to 2, so
  // index 3 is the one out of bounds.
  const std::pair<const char*, const char*> tooFew[] = {
      {"1.2.3", "List index out of bounds (3)"},
      {"", "List index out of bounds (0)"},
      {"1", "List index out of bounds (1)"},
  };
  for (const auto& [stored, message] : tooFew) {
    try {
      AppVersionFromStored(stored);
      ADD_FAILURE() << stored;
    } catch (const TListIndexError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
}

// The four keys the window reads, as it reads them.
TSettings ReadServiceKeys(const TIniFile& file) {
  // Starts from the defaults because a key absent from the file leaves its field as it was.
  TSettings stored = DefaultSettings();
  ReadSettings(file, TGroup::Service, stored);
  return stored;
}

TEST(ServerSettings, ReadsTheFourKeysWithTheirDefaults) {
  test::TTempFolder tmp;
  // The file is never made, so a missing file must read as all defaults, not as an error.
  EXPECT_EQ(ReadServiceKeys(TIniFile(tmp / "none.ini")).Port, 9000);
  const TSettings none = ReadServiceKeys(TIniFile(tmp / "none.ini"));
  EXPECT_EQ(none.ReleaseDir, "");
  EXPECT_EQ(none.UpgradeType, 0);
  EXPECT_EQ(none.AppVersion, "0.0.0.0");

  const TSettings stored = ReadServiceKeys(TIniFile(
      tmp.Write("a.ini",
                "[zelvaneupgradeserver]\nserviceport=70000\nReleasePath=\"/srv/my release\"\n"
                "UpgradeType=-3\nAppVersion=\n")));
  EXPECT_EQ(stored.Port, 70000);
  EXPECT_EQ(stored.ReleaseDir, "/srv/my release");
  EXPECT_EQ(stored.UpgradeType, -3);
  EXPECT_EQ(stored.AppVersion, "");
}

TEST(ServerSettings, WritesTheFourKeysInOrder) {
  test::TTempFolder tmp;
  TIniFile file(tmp / "UpgradeServer.ini");
  TSettings written = DefaultSettings();
  written.ReleaseDir = "/srv/release";
  written.UpgradeType = 1;
  written.AppVersion = "2.0.0.5";
  WriteSettings(file, written, TGroup::Service);
  // The TIniFile is still alive here, so the text must be on disk when WriteSettings returns, not
  // when the object goes.
  std::ifstream in(tmp / "UpgradeServer.ini");
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "[ZelvaneUpgradeServer]\nServicePort=9000\nReleasePath=/srv/release\nUpgradeType=1\n"
            "AppVersion=2.0.0.5\n");
  EXPECT_EQ(SettingsFileBeside("/opt/zelvane/bin/zvud"), "/opt/zelvane/bin/UpgradeServer.ini");
}

TEST(ServerSettings, AnInstalledProgramKeepsItsSettingsOutsideTheSystemsFolders) {
  test::TTempFolder tmp;
  tmp.Write("copy/UpgradeServer.ini", "[ZelvaneUpgradeServer]\n");
  const std::string installed = "/etc/zelvane/UpgradeServer.ini";
  // Programs below /usr use the installed path, others the file beside them. "/usrx" guards
  // against comparing bare prefixes: it begins with the same letters but is another folder.
  const std::pair<std::string, std::string> cases[] = {
      {tmp / "copy/zvud", tmp / "copy/UpgradeServer.ini"},  // a copy with its settings
      {tmp / "bare/zvud", tmp / "bare/UpgradeServer.ini"},  // a copy without: made there
      {"/usr/sbin/zvud", installed},                        // from a package
      {"/usr/local/bin/zvud", installed},
      {"/usrx/zvud", "/usrx/UpgradeServer.ini"},
  };
  for (const auto& [program, settings] : cases) {
    EXPECT_EQ(SettingsFileOf(program, installed), settings) << program;
  }
}

TEST(ServerSettings, AUsersSettingsFollowXdgConfigHome) {
  // The values are copied into strings because setenv may invalidate the pointers that getenv
  // gave; afterwards the pointers only tell whether a variable was set.
  const char* savedHome = std::getenv("HOME");
  const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
  const std::string home = savedHome ? savedHome : "";
  const std::string config = savedConfig ? savedConfig : "";
  setenv("HOME", "/home/operator", 1);
  setenv("XDG_CONFIG_HOME", "/home/operator/settings", 1);
  EXPECT_EQ(UserSettingsFile(), "/home/operator/settings/zelvane/UpgradeServer.ini");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
  EXPECT_EQ(UserSettingsFile(), "/home/operator/.config/zelvane/UpgradeServer.ini");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(UserSettingsFile(), "/home/operator/.config/zelvane/UpgradeServer.ini");
  // EXPECT_EQ carries on after a mismatch, so the environment is restored in that case too.
  // XDG_CONFIG_HOME needs no else branch, as it was unset above.
  savedHome ? setenv("HOME", home.c_str(), 1) : unsetenv("HOME");
  if (savedConfig) setenv("XDG_CONFIG_HOME", config.c_str(), 1);
}

}  // namespace
}  // namespace zv

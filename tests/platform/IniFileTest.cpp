/*
 * Checks how INI text is searched and edited, and how those edits reach a file on disk. The text
 * tests pass plain strings to FindIniValue and SetIniValue; the file tests work in a temporary
 * folder through TIniFile and compare the raw bytes left behind. Integers are parsed directly and
 * also through ReadInteger, which falls back to the caller's default. The last test writes without
 * privileges, so that folder permissions can make the write fail.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/IniFile.h"
#include "platform/IniText.h"
#include "support/TempFolder.h"
#include "support/Unprivileged.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using test::TTempFolder;

// Binary mode keeps CR LF pairs as they are, so comparisons see the exact bytes on disk. A file
// that cannot be opened gives an empty string, not an error.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sections and keys match in any case: "PORT" finds "port". Blanks around key and value are
// dropped and one matching pair of quotes is removed, but the lone quote of "half" stays.
TEST(IniText, FindsValuesTheWayWindowsProgramsDo) {
  const std::string text =
      "; comment\n"
      "[Other]\nPort=1\n"
      "[zelvaneupgradeserver]\n"
      "  port = 0x2328 \n"
      "quoted=\"D:\\My Release\"\n"
      "single='x'\n"
      "half=\"open\n"
      "empty=\n"
      "long=" +
      std::string(3000, 'a') +
      "\n"
      "wide=" +
      std::string(2046, 'a') +
      "说\n"
      "[Next]\nkey=other\n";
  struct Case {
    const char* Key;
    std::optional<std::string> Value;
  };
  // The limit of 2047 counts bytes. "long" has 3000 and is cut to 2047; "wide" has 2046 plus a
  // three-byte character, so a cut at 2047 would split it and the whole character goes. "key"
  // stands only under [Next], so the search has to stop where the section ends.
  const Case cases[] = {
      {"PORT", "0x2328"},
      {"quoted", "D:\\My Release"},
      {"single", "x"},
      {"half", "\"open"},
      {"empty", ""},
      {"long", std::string(2047, 'a')},
      {"wide", std::string(2046, 'a')},  // never cut inside a character
      {"key", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindIniValue(text, "ZelvaneUpgradeServer", c.Key, 2047), c.Value) << c.Key;
  }
  EXPECT_EQ(FindIniValue(text, "Missing", "Port", 2047), std::nullopt);
}

// A replaced line takes the caller's spelling, so K=old becomes k=v, while a section header keeps
// its own. A new key goes after the section's last entry, ahead of the blank line that separates
// it from the next section.
TEST(IniText, SetsValuesInPlaceOrAppends) {
  struct Case {
    const char* What;
    std::string Before;
    std::string After;
  };
  const Case cases[] = {
      {"new file", "", "[S]\nk=v\n"},
      {"replaced where it stands", "[S]\na=1\nK=old\nb=2\n", "[S]\na=1\nk=v\nb=2\n"},
      {"appended to its section", "[S]\na=1\n\n[T]\nk=x\n", "[S]\na=1\nk=v\n\n[T]\nk=x\n"},
      {"section appended", "[T]\nk=x", "[T]\nk=x\n[S]\nk=v\n"},
      {"line ends kept", "[S]\r\na=1\r\n", "[S]\r\na=1\r\nk=v\r\n"},
      {"empty section", "[S]\n[T]\n", "[S]\nk=v\n[T]\n"},
      {"section in another case", "[s]\na=1\n", "[s]\na=1\nk=v\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(SetIniValue(c.Before, "S", "k", "v"), c.After) << c.What;
}

// The sign stands before the prefix, so "-0x10" is -16. A bare prefix, a second sign or trailing
// text is refused, and so is 2147483648, one more than 32 signed bits hold.
TEST(IniFile, IntegersAsWindowsProgramsReadThem) {
  const std::pair<const char*, std::optional<int32_t>> cases[] = {
      {"9000", 9000},
      {"0x2328", 9000},
      {"0X2328", 9000},
      {"$1F90", 8080},
      {"x1f90", 8080},
      {"-0x10", -16},
      {"+7", 7},
      {"-3", -3},
      {" 12", 12},
      {"70000", 70000},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"8080x", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"$", std::nullopt},
      {"1 2", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    int32_t value = 0;
    const bool parsed = ParseIniInteger(text, value);
    // The returned flag decides, so the 0 set beforehand cannot pass for a parsed number.
    EXPECT_EQ(parsed ? std::optional(value) : std::nullopt, expected) << text;
  }
  TTempFolder tmp;
  TIniFile file(tmp.Write("a.ini", "[S]\nport=abc\ngood=$10\n"));
  EXPECT_EQ(file.ReadInteger("S", "port", 9000), 9000);
  EXPECT_EQ(file.ReadInteger("S", "good", 9000), 16);
  EXPECT_EQ(file.ReadInteger("S", "missing", 5), 5);
}

TEST(IniFile, NoFileReadsDefaultsAndCreatesNothing) {
  TTempFolder tmp;
  const TIniFile file(tmp / "none.ini");
  EXPECT_EQ(file.ReadString("S", "k", "default"), "default");
  EXPECT_EQ(file.ReadInteger("S", "n", 9000), 9000);
  EXPECT_FALSE(fs::exists(tmp / "none.ini"));
}

TEST(IniFile, WritesKeepEverythingElse) {
  TTempFolder tmp;
  const std::string path =
      tmp.Write("a.ini",
                "; kept comment\n[Other]\nx=1\n"
                "[zelvaneupgradeserver]\nappversion=1.02.3.4\n\n[Tail]\ny=2\n");
  TIniFile file(path);
  file.WriteInteger("ZelvaneUpgradeServer", "ServicePort", 9000);
  file.WriteString("ZelvaneUpgradeServer", "AppVersion", "1.2.3.4");
  EXPECT_EQ(Contents(path),
            "; kept comment\n[Other]\nx=1\n"
            "[zelvaneupgradeserver]\nAppVersion=1.2.3.4\nServicePort=9000\n\n[Tail]\ny=2\n");
}

TEST(IniFile, FileCopiedFromWindowsIsReadInCp936) {
  TTempFolder tmp;
  // "D:\发布" in CP936, CR LF line ends.
  const std::string path = tmp.Write(
      "win.ini", "[ZelvaneUpgradeServer]\r\nReleasePath=D:\\\xB7\xA2\xB2\xBC\r\nUpgradeType=1\r\n");
  TIniFile file(path);
  EXPECT_EQ(file.ReadString("ZelvaneUpgradeServer", "ReleasePath", ""), "D:\\发布");
  // One write turns the whole file into UTF-8: the untouched ReleasePath line comes back in the
  // new encoding, while the CR LF line ends stay.
  file.WriteInteger("ZelvaneUpgradeServer", "UpgradeType", 0);
  EXPECT_EQ(Contents(path), "[ZelvaneUpgradeServer]\r\nReleasePath=D:\\发布\r\nUpgradeType=0\r\n");
}

TEST(IniFile, FailedWriteRaisesAndLeavesTheOldFile) {
  TTempFolder tmp;
  const std::string path = tmp.Write("locked/a.ini", "[S]\nk=old\n");
  fs::permissions(tmp / "locked", fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
  // Root is not held back by permission bits, so the write has to run as another user. The outcome
  // comes back as text and is checked outside.
  const std::string outcome = test::RunUnprivileged([path] {
    TIniFile file(path);
    try {
      file.WriteString("S", "k", "new");
    } catch (const std::runtime_error& error) {
      return std::string(error.what());
    }
    return std::string("written");
  });
  EXPECT_EQ(outcome, "Unable to write to " + path);
  EXPECT_EQ(Contents(path), "[S]\nk=old\n");
  // A single entry shows that the failed write left no other file beside a.ini.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "locked"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace zv

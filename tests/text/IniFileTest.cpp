/*
 * Checks settings handling in two layers: FindIniValue and SetIniValue on a string in memory, then
 * TIniFile against real files in a temporary folder. The string tests settle how names match, how
 * values are trimmed and cut, and where a new entry goes and which line break it gets. The file
 * tests add encoding, refused paths and failed writes. Writes are compared as raw bytes, because a
 * value can read back correctly while the text around it has been damaged.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/TempFolder.h"
#include "support/Unprivileged.h"
#include "text/IniFile.h"
#include "text/IniText.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using test::TTempFolder;

// Binary mode keeps CR LF and CP936 bytes as they are on disk. A file that cannot be opened gives
// an empty string, not an error.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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
  // The limit of 2047 counts bytes: "wide" holds 2046 letters and a three-byte character, so a
  // plain cut would keep one stray byte, and the whole character goes instead. A lone opening
  // quote stays part of the value. "key" stands in the next section and so must not be found.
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
  // A missing section gives nullopt, as a missing key does, while a key with nothing after "="
  // gives an empty string.
  EXPECT_EQ(FindIniValue(text, "Missing", "Port", 2047), std::nullopt);
}

TEST(IniText, SetsValuesInPlaceOrAppends) {
  struct Case {
    const char* What;
    std::string Before;
    std::string After;
  };
  // A replaced entry takes the caller's spelling of the key, so K=old becomes k=v. A new one goes
  // after the section's last entry, ahead of the blank line before the next header.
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

TEST(IniText, NewEntryStartsALineOfItsOwnWhateverEndsTheLastOne) {
  struct Case {
    const char* What;
    std::string Before;
    std::string After;
  };
  // The new entry uses the file's most frequent break: one LF against two CR LF gives CR LF. With
  // one CR LF and one lone CR, CR LF wins, and the lone CR before the new entry is completed to CR
  // LF.
  const Case cases[] = {
      {"lone CR ends a CR LF file", "[S]\r\na=1\r", "[S]\r\na=1\r\nk=v\r\n"},
      {"LF", "[S]\na=1\n", "[S]\na=1\nk=v\n"},
      {"CR LF", "[S]\r\na=1\r\n", "[S]\r\na=1\r\nk=v\r\n"},
      {"nothing", "[S]\r\na=1", "[S]\r\na=1\r\nk=v\r\n"},
      {"lone CR inside", "[S]\r\na=1\r[T]\r\n", "[S]\r\na=1\r\nk=v\r\n[T]\r\n"},
      {"file of lone CRs", "[S]\ra=1\r", "[S]\ra=1\rk=v\r"},
      {"header alone, lone CR", "[S]\r", "[S]\rk=v\r"},
      {"most used break wins", "[S]\na=1\r\nb=2\r\n", "[S]\na=1\r\nb=2\r\nk=v\r\n"},
      {"section after lone CR", "[T]\r\nx=1\r", "[T]\r\nx=1\r\n[S]\r\nk=v\r\n"},
      {"section in a file of CRs", "[T]\rx=1\r", "[T]\rx=1\r[S]\rk=v\r"},
      {"replaced, own break kept", "[S]\r\nk=old\n", "[S]\r\nk=v\n"},
      {"replaced, last line unended", "[S]\nk=old", "[S]\nk=v"},
  };
  for (const Case& c : cases) {
    const std::string after = SetIniValue(c.Before, "S", "k", "v");
    EXPECT_EQ(after, c.After) << c.What;
    // Reading back proves that the entry is a line of its own to the reader too, not run into its
    // neighbour.
    EXPECT_EQ(FindIniValue(after, "S", "k", 2047), "v") << c.What;
  }
}

TEST(IniText, LinesEndWithCrLfLfOrLoneCr) {
  // Mixes the three breaks. If a lone CR did not end a line, "[S]\ra=1" would be a single line and
  // a would be lost, and [T] would not be seen as a header, leaving d in S.
  const std::string text = "[S]\ra=1\r\nb=2\nc=3\r[T]\rd=4";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", std::nullopt}};
  for (const auto& [key, value] : cases) {
    EXPECT_EQ(FindIniValue(text, "S", key, 2047), value) << key;
  }
  EXPECT_EQ(FindIniValue(text, "T", "d", 2047), "4");
}

TEST(IniText, WritingAValueAlreadyThereChangesNoByte) {
  // A value counts as present if it equals what a read returns, without quotes or outer spaces, or
  // the raw text after "=". The last row needs the second: " v " reads back as "v".
  const std::pair<std::string, std::string> alreadyThere[] = {
      {"[S]\r\nk=v\n", "v"},
      {"[s]\nK = \"v\"\r\n[T]\n", "v"},
      {"[S]\ra=1\rk=v", "v"},
      {"[S]\nk= v \r", " v "},
  };
  for (const auto& [text, value] : alreadyThere) {
    EXPECT_EQ(SetIniValue(text, "S", "k", value), text) << text;
  }
  const std::string texts[] = {"", "[S]\r\na=1\r", "[T]\r\nx=1\r", "[S]\nK=old", "[S]\ra=1"};
  const char* values[] = {"v", " v ", "'v'", ""};
  for (const std::string& text : texts) {
    for (const char* value : values) {
      // These values include some that read back differently from how they were written, such as
      // 'v', which reads as v. A writer that failed to recognise its own entry would add a second
      // one or alter the text on the next save.
      const std::string once = SetIniValue(text, "s", "K", value);
      EXPECT_EQ(SetIniValue(once, "s", "K", value), once) << text << value;
    }
  }
}

TEST(IniFile, IntegersAsWindowsProgramsReadThem) {
  // A sign comes before the hex prefix, so -0x10 is -16. The only range checked is that of
  // int32_t: 70000 passes although no port can have it. The minimum is written as a subtraction
  // because 2147483648 does not fit an int.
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
    // The value is compared only after a successful parse, so what a failed one leaves in it is
    // not settled here.
    EXPECT_EQ(parsed ? std::optional(value) : std::nullopt, expected) << text;
  }
  TTempFolder tmp;
  TIniFile file(tmp.Write("a.ini", "[S]\nport=abc\ngood=$10\n"));
  // Text that is no number gives the default, just as a missing key does; $10 is hex and gives 16.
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

// A path that names no settings file is refused unread, whoever reads it: the
// window's reads fail as zvud's do, never waiting on a FIFO or reading a
// device without end.
TEST(IniFile, APathThatIsNoSettingsFileRaisesNamingIt) {
  TTempFolder tmp;
  const std::string fifo = tmp / "fifo.ini";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = tmp / "zero.ini";
  fs::create_symlink("/dev/zero", zero);
  const std::string large = tmp.Write("large.ini", "[S]\nk=v\n");
  // Extending with truncate pads with NUL bytes, so the file is one byte over the limit without a
  // megabyte being written.
  ASSERT_EQ(truncate(large.c_str(), TIniFile::kMaxFileBytes + 1), 0);
  const std::string atLimit = tmp.Write("limit.ini", "[S]\nk=v\n");
  ASSERT_EQ(truncate(atLimit.c_str(), TIniFile::kMaxFileBytes), 0);
  const std::pair<std::string, std::string> refused[] = {
      {fifo, fifo + " is a FIFO, not a regular file"},
      {zero, zero + " is a character device, not a regular file"},
      {tmp / "", tmp / "" + " is a folder, not a regular file"},
      {large, large + " is larger than 1048576 bytes"},
  };
  for (const auto& [path, why] : refused) {
    // Construction and read share the try block, so the test accepts the error from either.
    try {
      (void)TIniFile(path).ReadString("S", "k", "default");
      ADD_FAILURE() << path;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), why);
    }
  }
  // The limit itself is allowed, and the NUL padding after the entry does not disturb its value.
  EXPECT_EQ(TIniFile(atLimit).ReadString("S", "k", "default"), "v");
}

TEST(IniFile, WritesKeepEverythingElse) {
  TTempFolder tmp;
  const std::string path =
      tmp.Write("a.ini",
                "; kept comment\n[Other]\nx=1\n"
                "[zelvaneupgradeserver]\nappversion=1.02.3.4\n\n[Tail]\ny=2\n");
  TIniFile file(path);
  // The second write must build on the first one's result, or ServicePort would vanish from the
  // file.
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
  const std::string original = Contents(path);
  file.WriteString("ZelvaneUpgradeServer", "ReleasePath", "D:\\发布");  // already there
  // Nothing changed, so the file stays in CP936, byte for byte.
  EXPECT_EQ(Contents(path), original);
  file.WriteInteger("ZelvaneUpgradeServer", "UpgradeType", 0);
  // A real change saves the whole text as UTF-8: ReleasePath changes its bytes although only
  // UpgradeType was set. The CR LF breaks remain.
  EXPECT_EQ(Contents(path), "[ZelvaneUpgradeServer]\r\nReleasePath=D:\\发布\r\nUpgradeType=0\r\n");
}

TEST(IniFile, EntryAfterALoneCrAtTheEndKeepsBothValues) {
  TTempFolder tmp;
  const std::string path = tmp.Write("cr.ini", "[ZelvaneUpgradeServer]\r\nServicePort=8080\r");
  TIniFile file(path);
  file.WriteString("ZelvaneUpgradeServer", "ReleasePath", "/srv/release");
  EXPECT_EQ(file.ReadString("ZelvaneUpgradeServer", "ReleasePath", ""), "/srv/release");
  EXPECT_EQ(file.ReadInteger("ZelvaneUpgradeServer", "ServicePort", 9000), 8080);
  const std::string written =
      "[ZelvaneUpgradeServer]\r\nServicePort=8080\r\nReleasePath=/srv/release\r\n";
  EXPECT_EQ(Contents(path), written);
  // The value is already there, so the key keeps its old spelling, unlike in a replacement.
  file.WriteString("ZelvaneUpgradeServer", "releasepath", "/srv/release");
  file.WriteInteger("ZelvaneUpgradeServer", "ServicePort", 8080);
  EXPECT_EQ(Contents(path), written);
}

TEST(IniFile, TextThatIsOnlyAlmostUtf8IsReadInCp936) {
  // Each path is CP936 that a lax UTF-8 check takes: an overlong "!", a surrogate,
  // a value above U+10FFFF.
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/\xC0\xA1", "/srv/馈"},
      {"/srv/\xED\xA0\x80", "/srv/頎€"},
      {"/srv/\xF4\x90\x80\x80", "/srv/魫€€"},
  };
  TTempFolder tmp;
  // In CP936, ED A0 is one character and the 80 left over is the euro sign; F4 90 is one character
  // followed by two euro signs.
  for (const auto& [cp936, utf8] : cases) {
    TIniFile file(tmp.Write("936.ini", "[ZelvaneUpgradeServer]\r\nReleasePath=" + cp936 + "\r\n"));
    EXPECT_EQ(file.ReadString("ZelvaneUpgradeServer", "ReleasePath", ""), utf8);
  }
}

TEST(IniFile, FailedWriteRaisesAndLeavesTheOldFile) {
  TTempFolder tmp;
  const std::string path = tmp.Write("locked/a.ini", "[S]\nk=old\n");
  fs::permissions(tmp / "locked", fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
  // The outcome travels back as a string because the body may run in a child process, where a
  // failed expectation would not reach this one. As "nobody", the child can read the folder but
  // not create files in it.
  const std::string outcome = test::RunUnprivileged([path] {
    TIniFile file(path);
    try {
      file.WriteString("S", "k", "new");
    } catch (const std::runtime_error& error) {
      return std::string(error.what());
    }
    // Differs from the expected message, so a write that succeeds fails the test.
    return std::string("written");
  });
  EXPECT_EQ(outcome, "Unable to write to " + path);
  EXPECT_EQ(Contents(path), "[S]\nk=old\n");
  // The one entry is a.ini itself: a failed write leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "locked"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace zv

/*
 * Checks the text form of the file list in both directions. The server side builds a header and
 * lines ending in CR LF, and decides which names a client can use; the client side, ParseFileList,
 * turns such a body back into entries or throws a TProtocolError that names the line. Paths travel
 * in CP936 with backslashes and come out in UTF-8 with slashes. Several names have a second byte
 * equal to a separator, so splitting has to go by characters, not bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/FileListText.h"
#include "protocol/ProtocolError.h"

namespace zv {
namespace {

using testing::HasSubstr;

// "程序\说明.txt" in CP936: the second byte of 程 is 0xCC, of 明 0xF7.
const std::string kChineseName = "\xB3\xCC\xD0\xF2\\\xCB\xB5\xC3\xF7.txt";
// "乗" in CP936 is 81 5C: a "\" byte that is the second half of a character.
const std::string kTrailBackslash = "\x81\x5C.txt";
// "亅" is 81 7C: the same for "|".
const std::string kTrailBar = "\x81\x7C.txt";

TEST(FileListText, HeaderAndLinesEndInCrLf) {
  EXPECT_EQ(FileListHeaderLine(1, "2.0.0.5"), "1,2.0.0.5");
  EXPECT_EQ(FileListHeaderLine(-3, ""), "-3,");
  // Every line gets its CR LF, the last and the empty ones too, but an empty list gives no bytes
  // at all.
  EXPECT_EQ(JoinFileListLines({"0,0.0.0.0"}), "0,0.0.0.0\r\n");
  EXPECT_EQ(JoinFileListLines({"a", "", "b"}), "a\r\n\r\nb\r\n");
  EXPECT_EQ(JoinFileListLines({}), "");
}

TEST(FileListText, NamesAClientCanUse) {
  // Names come in as UTF-8. The refused ones hold a separator or control character that would
  // break a list line, have no CP936 form like the emoji, or are not valid UTF-8.
  const std::pair<const char*, bool> cases[] = {
      {"readme.txt", true},    {"说明.txt", true},     {".hidden", true}, {"a|b", false},
      {"back\\slash", false},  {"line\nbreak", false}, {"cr\r", false},   {"smile😀", false},
      {"\xFF\xFEname", false}, {"tab\t", false},       {"C:name", false},
  };
  for (const auto& [name, usable] : cases) EXPECT_EQ(ClientCanName(name, true), usable) << name;
  // A drive letter counts only right below the release folder.
  EXPECT_TRUE(ClientCanName("C:name", false));
}

TEST(FileListText, PathsUseBackslashesInCp936) {
  EXPECT_EQ(ListPathOf("a/b/c.txt"), "a\\b\\c.txt");
  EXPECT_EQ(ListPathOf("程序/说明.txt"), "\xB3\xCC\xD0\xF2\\\xCB\xB5\xC3\xF7.txt");
}

TEST(FileListText, ParsesHeaderAndEntries) {
  const std::string body =
      "1,2.0.0.5\r\n"
      "a.txt|3|900150983cd24fb0d6963f7d28e17f72|32\r\n" +
      kChineseName + "|6|e10adc3949ba59abbe56e057f20f883e|33\r\n" + kTrailBackslash + "|0||-1\r\n" +
      kTrailBar +
      "|-1294967296|900150983cd24fb0d6963f7d28e17f72|34\r\n"
      "link|0||1040\r\n";
  const TFileList list = ParseFileList(body);
  EXPECT_EQ(list.UpgradeType, 1);
  EXPECT_EQ(list.AppVersion, "2.0.0.5");
  ASSERT_EQ(list.Entries.size(), 5u);
  EXPECT_EQ(list.Entries[0].NameCp936, "a.txt");
  EXPECT_EQ(list.Entries[0].Size, 3);
  EXPECT_EQ(list.Entries[0].Digest, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(list.Entries[0].Attr, 32);
  EXPECT_EQ(list.Entries[0].Line, 2u);
  // NameCp936 keeps the bytes as they came, so it can be sent back unchanged in a request, while
  // Path is the converted form.
  EXPECT_EQ(list.Entries[1].NameCp936, kChineseName);
  EXPECT_EQ(list.Entries[1].Path, "程序/说明.txt");
  EXPECT_EQ(list.Entries[2].Path, "乗.txt");  // one level: the "\" byte is part of 乗
  EXPECT_EQ(list.Entries[2].Attr, -1);
  EXPECT_EQ(list.Entries[3].Path, "亅.txt");  // one field: the "|" byte is part of 亅
  // Sizes are signed 32-bit numbers: 3000000000 wraps to 3000000000 - 4294967296 = -1294967296,
  // and the parser passes that on as it stands.
  EXPECT_EQ(list.Entries[3].Size, -1294967296);
  EXPECT_EQ(list.Entries[4].Attr, 1040);

  // A header alone is a valid list without entries.
  const TFileList empty = ParseFileList("-1,0.0.0.0\r\n");
  EXPECT_EQ(empty.UpgradeType, -1);
  EXPECT_TRUE(empty.Entries.empty());
}

TEST(FileListText, MalformedListsAreRefusedWithTheLine) {
  const std::string digest = "900150983cd24fb0d6963f7d28e17f72";
  // Each case needs only part of the message, enough to tell the reasons apart. Number fields are
  // strict: a blank before the 3 is refused, and 2147483648 is one too many for 32 signed bits.
  // Digests must be lower case. In the last case the escape byte is quoted as \x1B, so the message
  // itself holds no raw control byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", "no header line"},
      {"0,1.0.0.0", "does not end with CR LF"},
      {"0,1.0.0.0\r\na.txt|3|" + digest + "|32", "does not end with CR LF"},
      {"0 1.0.0.0\r\n", "line 1 of the file list does not parse (no \",\" in the header)"},
      {"x,1.0.0.0\r\n", "line 1 of the file list does not parse (the upgrade method"},
      {"0,\x81\r\n", "line 1 of the file list does not parse (the version is not CP936"},
      {"0,1\r\n\r\n",
       "line 2 of the file list does not parse (4 fields separated by \"|\" "
       "expected, 1 found)"},
      {"0,1\r\na.txt|3|" + digest + "\r\n", "line 2 of the file list does not parse (4 fields"},
      {"0,1\r\na|b|3|" + digest + "|32\r\n", "5 found"},
      {"0,1\r\n|3|" + digest + "|32\r\n", "(no path)"},
      {"0,1\r\na.txt|three|" + digest + "|32\r\n", "(the size is not a 32-bit number)"},
      {"0,1\r\na.txt|2147483648|" + digest + "|32\r\n", "(the size is not a 32-bit number)"},
      {"0,1\r\na.txt| 3|" + digest + "|32\r\n", "(the size is not a 32-bit number)"},
      {"0,1\r\na.txt|3|" + digest.substr(1) + "|32\r\n", "(the digest is not 32"},
      {"0,1\r\na.txt|3|900150983CD24FB0D6963F7D28E17F72|32\r\n", "(the digest is not 32"},
      {"0,1\r\na.txt|3|" + digest + "|\r\n", "(the attribute word is not a 32-bit number)"},
      {"0,1\r\na\nb.txt|3|" + digest + "|32\r\n", "(a stray CR or LF)"},
      {"0,1\r\n\xFF\xFF|3|" + digest + "|32\r\n", "(the path is not CP936 text)"},
      {"0,1\r\nok.txt|3|" + digest + "|32\r\n\x1B[2J|x||32\r\n",
       "line 3 of the file list does not parse (the size is not a 32-bit number): "
       "\"\\x1B[2J|x||32\""},
  };
  for (const auto& [body, message] : cases) {
    try {
      ParseFileList(body);
      // Reached only when the parser returned normally; the message shows which body it took.
      ADD_FAILURE() << "accepted: " << body;
    } catch (const TProtocolError& error) {
      EXPECT_THAT(error.what(), HasSubstr(message)) << body;
    }
  }
}

}  // namespace
}  // namespace zv

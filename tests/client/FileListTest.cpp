// The file list and reply bytes as the client reads them, on plain buffers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/ClientError.h"
#include "client/FileList.h"
#include "client/ServerAddress.h"
#include "client/UpdateReplies.h"
#include "service/UpdateProtocol.h"

namespace zv {
namespace {

using namespace std::string_literals;
using testing::HasSubstr;

// "程序\说明.txt" in CP936: the second byte of 程 is 0xCC, of 明 0xF7.
const std::string kChineseName = "\xB3\xCC\xD0\xF2\\\xCB\xB5\xC3\xF7.txt";
// "乗" in CP936 is 81 5C: a "\" byte that is the second half of a character.
const std::string kTrailBackslash = "\x81\x5C.txt";
// "亅" is 81 7C: the same for "|".
const std::string kTrailBar = "\x81\x7C.txt";

TEST(FileList, ParsesHeaderAndEntries) {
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
  EXPECT_EQ(list.Entries[1].NameCp936, kChineseName);
  EXPECT_EQ(list.Entries[1].Path, "程序/说明.txt");
  EXPECT_EQ(list.Entries[2].Path, "乗.txt");  // one level: the "\" byte is part of 乗
  EXPECT_EQ(list.Entries[2].Attr, -1);
  EXPECT_EQ(list.Entries[3].Path, "亅.txt");  // one field: the "|" byte is part of 亅
  EXPECT_EQ(list.Entries[3].Size, -1294967296);
  EXPECT_EQ(list.Entries[4].Attr, 1040);

  const TFileList empty = ParseFileList("-1,0.0.0.0\r\n");
  EXPECT_EQ(empty.UpgradeType, -1);
  EXPECT_TRUE(empty.Entries.empty());
}

TEST(FileList, MalformedListsAreRefusedWithTheLine) {
  const std::string digest = "900150983cd24fb0d6963f7d28e17f72";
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
      ADD_FAILURE() << "accepted: " << body;
    } catch (const TProtocolError& error) {
      EXPECT_THAT(error.what(), HasSubstr(message)) << body;
    }
  }
}

TEST(FileList, LocalLevelsNeverLeaveTheFolder) {
  struct Case {
    std::string Path;
    std::vector<std::string> Levels;
    std::string Refusal;
  };
  const Case cases[] = {
      {"a.txt", {"a.txt"}, ""},
      {"程序/说明.txt", {"程序", "说明.txt"}, ""},
      {"a/b/c", {"a", "b", "c"}, ""},
      {"..a/b..", {"..a", "b.."}, ""},
      {"../evil", {}, "a \"..\" level"},
      {"a/../../evil", {}, "a \"..\" level"},
      {"a/./b", {}, "a \".\" level"},
      {"/etc/passwd", {}, "an absolute path"},
      {"C:/Windows/evil", {}, "a drive letter"},
      {"c:evil", {}, "a drive letter"},
      {"a//b", {}, "an empty level"},
      {"a/", {}, "an empty level"},
      {"", {}, "an empty level"},
      {"a\0b"s, {}, "a control character or NUL in the path"},
      {"a\nb", {}, "a control character or NUL in the path"},
  };
  for (const Case& c : cases) {
    const TLocalLevels local = LocalLevelsOf(c.Path);
    EXPECT_EQ(local.Levels, c.Levels) << c.Path;
    EXPECT_EQ(local.Refusal, c.Refusal) << c.Path;
  }
}

TEST(FileList, EntriesThatAreNoFiles) {
  const std::string digest = "900150983cd24fb0d6963f7d28e17f72";
  const std::pair<TListEntry, std::string> cases[] = {
      {{"a", "a", 3, digest, 32}, ""},
      {{"a", "a", 3, digest, 33}, ""},                            // read-only
      {{"a", "a", 3, digest, 34}, ""},                            // hidden
      {{"a", "a", 0, "", 36}, "the server has no digest of it"},  // a FIFO or device
      {{"a", "a", 0, "", 32}, "the server has no digest of it"},
      {{"a", "a", 0, "", 1040}, "a folder or a link to one"},
      {{"a", "a", 0, digest, 16}, "a folder or a link to one"},
      {{"a", "a", 0, "", -1}, "the server could not read it"},
  };
  for (const auto& [entry, why] : cases) EXPECT_EQ(WhyNotFetchable(entry), why) << entry.Attr;
}

TEST(UpdateReplies, RequestFramesAreWhatTheServerParses) {
  const std::pair<std::string, TRequest> cases[] = {
      {FileListRequestFrame(), TRequest{cmdGetFileList, ""}},
      {FileRequestFrame("a.txt"), TRequest{cmdGetFile, "a.txt"}},
      {FileRequestFrame(kChineseName), TRequest{cmdGetFile, kChineseName}},
  };
  for (const auto& [frame, request] : cases) {
    const TRequestParse parse = ParseRequest(frame);
    ASSERT_EQ(parse.Status, TRequestParse::Complete);
    EXPECT_EQ(parse.Consumed, frame.size());
    EXPECT_EQ(parse.Request.Command, request.Command);
    EXPECT_EQ(parse.Request.Argument, request.Argument);
  }
  EXPECT_EQ(FileListRequestFrame(), "\0\0\0\1\0"s);
  EXPECT_THROW(FileRequestFrame(""), std::invalid_argument);
  EXPECT_NO_THROW(FileRequestFrame(std::string(kMaxRequestLength - 1, 'a')));
  EXPECT_THROW(FileRequestFrame(std::string(kMaxRequestLength, 'a')), std::invalid_argument);
}

TEST(UpdateReplies, ReplyHeaders) {
  struct Case {
    std::string Bytes;
    uint8_t Code;
    uint32_t Length;
    std::string Error;
  };
  const Case cases[] = {
      {"\0\0\0\0\0"s, rspFileList, 0, ""},
      {"\1\0\0\1\0"s, rspFileData, 256, ""},
      {"\2\0\0\0\x10"s, rspError, 16, ""},
      {"\1\x7F\xFF\xFF\xFF"s, rspFileData, 0x7FFFFFFF, ""},
      {"\3\0\0\0\0"s, 0, 0, "unknown reply code 3"},
      {"\xFF\0\0\0\0"s, 0, 0, "unknown reply code 255"},
      {"\0\x80\0\0\0"s, 0, 0, "negative length (-2147483648)"},
      {"\1\xFF\xFF\xFF\xFF"s, 0, 0, "negative length (-1)"},
  };
  for (const Case& c : cases) {
    if (!c.Error.empty()) {
      EXPECT_THAT([&] { ParseReplyHeader(c.Bytes); },
                  testing::ThrowsMessage<TProtocolError>(HasSubstr(c.Error)));
      continue;
    }
    const TReplyHeader header = ParseReplyHeader(c.Bytes);
    EXPECT_EQ(header.Code, c.Code);
    EXPECT_EQ(header.Length, c.Length);
  }
}

TEST(UpdateReplies, ServerTextIsShownAsPrintableUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {FileNotFoundBody("a\\b.txt"), "a\\b.txt文件不存在!"},
      {FileNotFoundBody(kChineseName), "程序\\说明.txt文件不存在!"},
      {"bad \xFF\xFE byte", "bad \\xFF\\xFE byte"},
      {"\x1B[31mred", "\\x1B[31mred"},
      {"", ""},
  };
  for (const auto& [cp936, shown] : cases) EXPECT_EQ(DisplayText(cp936), shown);
  EXPECT_EQ(Printable("说明\t\x7F.txt"), "说明\\x09\\x7F.txt");
}

TEST(ServerAddress, HostAndPort) {
  const std::pair<std::string, TServerAddress> good[] = {
      {"127.0.0.1", {"127.0.0.1", 9000}},
      {"localhost:9123", {"localhost", 9123}},
      {"server.example:1", {"server.example", 1}},
      {"[::1]:65535", {"::1", 65535}},
      {"[::1]", {"::1", 9000}},
      {"::1", {"::1", 9000}},
  };
  for (const auto& [text, address] : good) EXPECT_EQ(ParseServerAddress(text), address) << text;
  for (const char* bad : {"", ":9000", "host:", "host:0", "host:65536", "host:x", "host:-1", "[::1",
                          "[::1]x", "[]:9000"}) {
    EXPECT_THROW(ParseServerAddress(bad), std::invalid_argument) << bad;
  }
  EXPECT_EQ(AddressText({"::1", 9000}), "[::1]:9000");
  EXPECT_EQ(AddressText({"localhost", 9}), "localhost:9");
}

}  // namespace
}  // namespace zv

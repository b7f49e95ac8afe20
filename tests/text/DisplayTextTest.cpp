#include <gtest/gtest.h>

#include "protocol/UpdateProtocol.h"
#include "text/DisplayText.h"

namespace zv {
namespace {

TEST(DisplayText, HostNamesThatAreNotUtf8AreShownByteForByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain.txt", "plain.txt"},
      {"程序/说明.txt", "程序/说明.txt"},
      {"bad\xFF.txt", "bad\\xFF.txt"},
      {"cut\xE7\xA8", "cut\\xE7\\xA8"},
      {"smile😀", "smile😀"},
      {"说明\t\x7F.txt", "说明\\x09\\x7F.txt"},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(PrintableText(name), shown);
}

TEST(DisplayText, ServerTextIsShownAsPrintableUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {FileNotFoundBody("a\\b.txt"), "a\\b.txt文件不存在!"},
      {FileNotFoundBody("\xB3\xCC\xD0\xF2\\\xCB\xB5\xC3\xF7.txt"), "程序\\说明.txt文件不存在!"},
      {"bad \xFF\xFE byte", "bad \\xFF\\xFE byte"},
      {"\x1B[31mred", "\\x1B[31mred"},
      {"", ""},
  };
  for (const auto& [cp936, shown] : cases) EXPECT_EQ(DisplayText(cp936), shown);
}

// In a quoted field every escape reads back as one thing: a literal backslash
// is doubled and a quote escaped, so names that differ log differently. A
// backslash that is the second byte of a CP936 character is no backslash.
TEST(DisplayText, AQuotedFieldEscapesBackslashesAndQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"x\\x22y", "\"x\\\\x22y\""},
      {"x\"y", "\"x\\x22y\""},
      {"\xB3\xCC\xD0\xF2\\\xCB\xB5\xC3\xF7.txt", "\"程序\\\\说明.txt\""},
      {"\x95\x5C.txt", "\"昞.txt\""},  // 0x5C as a trail byte
      {"bad\xFF\\\"\x07", "\"bad\\xFF\\\\\\x22\\x07\""},
      {"", "\"\""},
  };
  for (const auto& [cp936, shown] : cases) EXPECT_EQ(QuotedDisplayText(cp936), shown) << shown;
}

}  // namespace
}  // namespace zv

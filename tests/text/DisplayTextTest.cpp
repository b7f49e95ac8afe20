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

// Characters that are valid UTF-8 but would steer a terminal or turn the text
// around them show as \uNNNN; the printable ones next to them stay.
TEST(DisplayText, ControlAndDirectionCharactersAreShownEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"invoice\u202Etxt.exe", "invoice\\u202Etxt.exe"},                 // right-to-left override
      {"a\u202A\u202B\u202C\u202Db", "a\\u202A\\u202B\\u202C\\u202Db"},  // embeddings
      {"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},      // isolates
      {"\u200E\u200F\u061C", "\\u200E\\u200F\\u061C"},                   // marks
      {"line\u2028two\u2029", "line\\u2028two\\u2029"},                  // separators
      {"csi\u009B31m\u0080\u009F", "csi\\u009B31m\\u0080\\u009F"},       // C1 controls
      {"\u00A0\u2010\u202F\u2065\u206A\u061B\u200D", "\u00A0\u2010\u202F\u2065\u206A\u061B\u200D"},
      {"עברית", "עברית"},  // right-to-left letters are text, not controls
  };
  for (const auto& [name, shown] : cases) {
    EXPECT_EQ(PrintableText(name), shown) << shown;
    EXPECT_EQ(PrintableText(shown), shown) << "escaping twice changes " << shown;
  }
  EXPECT_EQ(QuotedDisplayText("\xA1\xA1\x1B"), "\"\u3000\\x1B\"");
}

// A cut keeps whole characters and ends in an ellipsis that counts as one.
TEST(DisplayText, ACutKeepsWholeCharactersAndShowsItCut) {
  struct TCase {
    std::string Text;
    size_t Max;
    std::string Shown;
  };
  const TCase cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcde…"},
      {"程序说明文件", 4, "程序说…"},
      {"程序说明", 4, "程序说明"},
      {"a😀😀😀", 3, "a😀…"},
      {"\\xFF\\xFE", 4, "\\xF…"},
      {"abc", 1, "…"},
      {"abc", 0, ""},
      {"", 5, ""},
  };
  for (const TCase& one : cases) EXPECT_EQ(CutForDisplay(one.Text, one.Max), one.Shown) << one.Text;
  const std::string longName(65534, 'x');
  EXPECT_EQ(CutForDisplay(longName, 256), std::string(255, 'x') + "…");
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

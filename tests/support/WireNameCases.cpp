/*
 * Builds the table on the first call and gives the same one to later callers, so references into
 * it stay valid until the process exits. The phrases that refused rows share are strings with
 * their own initialization, which the table copies; a call made while another file's globals are
 * still being set up could come before it.
 */
#include "support/WireNameCases.h"

namespace zv::test {
namespace {

using namespace std::string_literals;

const std::string kDotDot = "a \"..\" level";
const std::string kDot = "a \".\" level";
const std::string kEmpty = "an empty level";
// Wins over the empty level that a leading separator would otherwise give: "/etc/passwd" is
// refused for this.
const std::string kAbsolute = "an absolute path";
const std::string kDrive = "a drive letter";
const std::string kControl = "a control character or NUL in the path";

}  // namespace

const std::vector<TWireNameCase>& WireNameCases() {
  // The s suffix on the row with \0 keeps the NUL: a plain literal would end there and be the
  // acceptable name "a".
  static const std::vector<TWireNameCase> cases = {
      {"a.txt", {"a.txt"}, ""},
      {"app\\readme.txt", {"app", "readme.txt"}, ""},
      {"sub/other.txt", {"sub", "other.txt"}, ""},
      {"a\\b\\c.txt", {"a", "b", "c.txt"}, ""},
      {kChineseWireName, {"程序", "说明.txt"}, ""},
      // 乗 is 81 5C in CP936: its second byte is the byte of "\", yet one level.
      {"\x81\x5C.txt", {"乗.txt"}, ""},
      {"dir\\\x81\x5C", {"dir", "乗"}, ""},
      {"a..b\\..c", {"a..b", "..c"}, ""},
      {"..a/b..", {"..a", "b.."}, ""},
      {".hidden", {".hidden"}, ""},
      {"x\\C:y", {"x", "C:y"}, ""},  // a drive letter counts only at the start
      {"", {}, kEmpty},
      {"..", {}, kDotDot},
      {"..\\evil", {}, kDotDot},
      {"a\\..\\..\\evil", {}, kDotDot},
      {"a/../../evil", {}, kDotDot},
      {"app\\..", {}, kDotDot},
      {".", {}, kDot},
      {"a\\.\\b\\c.txt", {}, kDot},
      {"\\etc\\passwd", {}, kAbsolute},
      {"/etc/passwd", {}, kAbsolute},
      {"C:\\evil", {}, kDrive},
      {"c:evil", {}, kDrive},
      {"a\\\\b", {}, kEmpty},
      {"a\\", {}, kEmpty},
      {"a\0b"s, {}, kControl},
      {"a\nb", {}, kControl},
      {"\x1B[2J", {}, kControl},
      {"del\x7F", {}, kControl},
      {"\xFF\xFF", {}, "not CP936 text"},
  };
  return cases;
}

}  // namespace zv::test

/*
 * Checks the readers and writers of a manifest's single fields against each other. Numbers and
 * times are read from text into an optional, unset for a refusal, and each accepted number is
 * written back and compared with the text it came from. Hex digits are checked by a plain yes or
 * no, since there is no value to write back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "mirror/Manifest.h"
#include "mirror/ManifestFields.h"

namespace zv {
namespace {

using namespace std::chrono;

// Each field has one spelling: what is read is written back to the same text,
// and every other spelling of the same value is refused.
TEST(ManifestFields, NumbersHaveOneSpelling) {
  // A field left unset is a refusal expected of that reader, so one text can be good for one and
  // not the other: 2147483648 fits 64 unsigned bits but is one past INT32_MAX, and -3 has a sign
  // the unsigned reader refuses.
  struct TCase {
    std::string Text;
    std::optional<uint64_t> Unsigned;
    std::optional<int32_t> Signed;
  } const cases[] = {
      {.Text = "0", .Unsigned = 0, .Signed = 0},
      {.Text = "42", .Unsigned = 42, .Signed = 42},
      {.Text = "18446744073709551615", .Unsigned = UINT64_MAX},
      {.Text = "18446744073709551616"},
      {.Text = "2147483647", .Unsigned = 2147483647, .Signed = INT32_MAX},
      {.Text = "2147483648", .Unsigned = 2147483648},
      {.Text = "-2147483648", .Signed = INT32_MIN},
      {.Text = "-2147483649"},
      {.Text = "-3", .Signed = -3},
      {.Text = "-0"},
      {.Text = "042"},
      {.Text = "00"},
      {.Text = "+1"},
      {.Text = " 1"},
      {.Text = "1 "},
      {.Text = ""},
      {.Text = "-"},
      {.Text = "1e3"},
      {.Text = "0x10"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(ReadDecimal(c.Text), c.Unsigned) << '"' << c.Text << '"';
    EXPECT_EQ(ReadSigned(c.Text), c.Signed) << '"' << c.Text << '"';
    // Only a value that is expected can be written back; dereferencing an unset optional would be
    // undefined.
    if (c.Unsigned) {
      EXPECT_EQ(DecimalText(*c.Unsigned), c.Text);
    }
    if (c.Signed) {
      EXPECT_EQ(SignedText(*c.Signed), c.Text);
    }
  }
}

TEST(ManifestFields, TimesAreUtcToTheSecond) {
  const sys_seconds time = sys_days(2026y / December / 14) + hours(9) + minutes(5) + seconds(7);
  EXPECT_EQ(UtcTimeText(time), "2026-12-14T09:05:07Z");
  EXPECT_EQ(ReadUtcTime("2026-12-14T09:05:07Z"), time);
  EXPECT_EQ(UtcTimeText(sys_days(0000y / January / 1)), "0000-01-01T00:00:00Z");
  EXPECT_EQ(ReadUtcTime("9999-12-31T23:59:59Z"),
            sys_days(9999y / December / 31) + hours(23) + minutes(59) + seconds(59));
  EXPECT_EQ(ReadUtcTime("2028-02-29T00:00:00Z"), sys_days(2028y / February / 29));
  // A fifth digit in the year has no place in the fixed-width text, so the writer throws.
  EXPECT_THROW(UtcTimeText(sys_days(10000y / January / 1)), TManifestError);

  // Some of these have the right shape but name no accepted moment, such as February 29 in 2027,
  // which is no leap year, or second 60. The first one names the right moment but spells UTC as an
  // offset.
  for (const char* refused :
       {"2026-12-14T09:05:07+00:00", "2026-12-14T09:05Z", "2026-12-14T09:05:07.0Z",
        "2026-12-14t09:05:07Z", "2026-12-14T09:05:07z", "2026-12-14 09:05:07Z",
        "2026-02-30T00:00:00Z", "2027-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
        "2026-00-01T00:00:00Z", "2026-12-14T24:00:00Z", "2026-12-14T23:60:00Z",
        "2026-12-14T23:59:60Z", "+2026-12-14T09:05:07Z", "２026-12-14T09:05:07Z", ""}) {
    EXPECT_EQ(ReadUtcTime(refused), std::nullopt) << refused;
  }
}

TEST(ManifestFields, HexDigitsAreLowerCaseAndCounted) {
  EXPECT_TRUE(IsLowerHex("0123456789abcdef", 16));
  EXPECT_FALSE(IsLowerHex("0123456789ABCDEF", 16));
  EXPECT_FALSE(IsLowerHex("0123456789abcde", 16));
  EXPECT_FALSE(IsLowerHex("0123456789abcdefa", 16));
  EXPECT_FALSE(IsLowerHex("0123456789abcdeg", 16));
  // The explicit length keeps the NUL as the 16th byte; without it the string would stop at 15 and
  // be refused for its count instead.
  EXPECT_FALSE(IsLowerHex(std::string("0123456789abcde\0", 16), 16));
}

}  // namespace
}  // namespace zv

/*
 * Converts single fields between values and text. The readers test the shape of the text first and
 * compute afterwards, so the arithmetic sees only digits at known places. ReadSigned builds on
 * ReadDecimal and takes over its rules on digits and leading zeros. The functions share no state;
 * a reader answers bad input with nullopt, while UtcTimeText throws for a year it cannot spell.
 */
#include "mirror/ManifestFields.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "mirror/Manifest.h"

namespace zv {
namespace {

using namespace std::chrono;

// Empty text is not a number, hence the test after the loop, which an empty text passes straight
// through.
bool AllDigits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

// Digits at [at, at + count) of `text` as a number; the caller checked they are digits.
int DigitsAt(std::string_view text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// A "d" stands for one digit, every other character for itself. The fixed 20 characters put year,
// month, day, hour, minute and second at 0, 5, 8, 11, 14 and 17, where ReadUtcTime picks them up.
constexpr std::string_view kTimeShape = "dddd-dd-ddTdd:dd:ddZ";

bool HasTimeShape(std::string_view text) {
  if (text.size() != kTimeShape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kTimeShape[i] == 'd' ? !digit : text[i] != kTimeShape[i]) return false;
  }
  return true;
}

}  // namespace

std::string DecimalText(uint64_t value) { return std::to_string(value); }

// "0" passes and "007" does not. Digits past 64 bits, such as 18446744073709551616, make
// from_chars report an error and are refused, not wrapped.
std::optional<uint64_t> ReadDecimal(std::string_view text) {
  if (!AllDigits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string SignedText(int32_t value) { return std::to_string(value); }

std::optional<int32_t> ReadSigned(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::optional<uint64_t> magnitude = ReadDecimal(negative ? text.substr(1) : text);
  if (!magnitude || (negative && *magnitude == 0)) return std::nullopt;
  // The negative side reaches one further: -2147483648 has the magnitude 2147483648, which is why
  // the negation below is done in 64 bits.
  const uint64_t limit = uint64_t{std::numeric_limits<int32_t>::max()} + (negative ? 1 : 0);
  if (*magnitude > limit) return std::nullopt;
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(*magnitude))
                  : static_cast<int32_t>(*magnitude);
}

std::string UtcTimeText(sys_seconds time) {
  // floor rounds towards the past, so the time of day is never negative: one second before 1970
  // gives 1969-12-31 and 23:59:59.
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  // Keeps the year at four digits, so the text has the 20 characters that HasTimeShape demands and
  // fits the buffer.
  if (date.year() < year(0) || date.year() > year(9999)) {
    throw TManifestError("a time outside the years 0000 to 9999");
  }
  const hh_mm_ss clock(time - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                int(clock.minutes().count()), int(clock.seconds().count()));
  return text;
}

std::optional<sys_seconds> ReadUtcTime(std::string_view text) {
  if (!HasTimeShape(text)) return std::nullopt;
  const year_month_day date{year(DigitsAt(text, 0, 4)), month(unsigned(DigitsAt(text, 5, 2))),
                            day(unsigned(DigitsAt(text, 8, 2)))};
  const int hour = DigitsAt(text, 11, 2);
  const int minute = DigitsAt(text, 14, 2);
  const int second = DigitsAt(text, 17, 2);
  // The shape lets through 2026-02-30 or 24:00:00; these tests refuse them, and a leap second's 60
  // too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

bool IsLowerHex(std::string_view text, size_t digits) {
  if (text.size() != digits) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace zv

/*
 * Converts between ISO 8601 texts with an offset and UTC instants in whole seconds. ParseIsoTime
 * runs one TTimeReader over the text: first the civil time, then the offset, then a check that
 * nothing is left. Only then does InstantOf check the ranges and do the arithmetic. IsoTimeText
 * goes the other way and always writes UTC with a "Z".
 */
#include "settings/IsoTime.h"

#include <cstdio>
#include <stdexcept>

namespace zv {
namespace {

using namespace std::chrono;

constexpr char kForm[] = "YYYY-MM-DDTHH:MM[:SS] and an offset, Z or +HH:MM";

// Reads a time text from left to right. Owns nothing: views the caller's text.
// One thread.
class TTimeReader {
 public:
  explicit TTimeReader(std::string_view text) : Rest(text) {}

  // `count` decimal digits as a number; false (nothing taken) otherwise.
  bool Digits(int count, int& value) {
    if (Rest.size() < static_cast<size_t>(count)) return false;
    int number = 0;
    for (int i = 0; i < count; ++i) {
      const char c = Rest[static_cast<size_t>(i)];
      if (c < '0' || c > '9') return false;
      number = number * 10 + (c - '0');
    }
    // Reached only when all the digits are good, so a failed call changes neither `value` nor the
    // text left.
    value = number;
    Rest.remove_prefix(static_cast<size_t>(count));
    return true;
  }
  // Takes `c` when it comes next.
  bool Take(char c) {
    if (Rest.empty() || Rest.front() != c) return false;
    Rest.remove_prefix(1);
    return true;
  }
  bool AtEnd() const { return Rest.empty(); }

 private:
  std::string_view Rest;
};

[[noreturn]] void Refuse(std::string_view text, std::string_view what) {
  throw std::invalid_argument("\"" + std::string(text) + "\" " + std::string(what));
}

// The civil date and time of day, before the offset.
struct TCivilTime {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};

TCivilTime ReadCivilTime(std::string_view text, TTimeReader& reader) {
  TCivilTime civil;
  // The && chain stops at the first part that does not fit. Seconds are optional: without a second
  // colon they stay 0, but a colon must be followed by two digits.
  const bool form =
      reader.Digits(4, civil.Year) && reader.Take('-') && reader.Digits(2, civil.Month) &&
      reader.Take('-') && reader.Digits(2, civil.Day) && reader.Take('T') &&
      reader.Digits(2, civil.Hour) && reader.Take(':') && reader.Digits(2, civil.Minute) &&
      (!reader.Take(':') || reader.Digits(2, civil.Second));
  if (!form) Refuse(text, std::string("is not a time of the form ") + kForm);
  return civil;
}

// The offset east of UTC.
minutes ReadOffset(std::string_view text, TTimeReader& reader) {
  if (reader.AtEnd()) Refuse(text, "has no offset from UTC (Z or +HH:MM)");
  if (reader.Take('Z')) return minutes(0);
  const bool east = reader.Take('+');
  if (!east && !reader.Take('-')) Refuse(text, std::string("is not a time of the form ") + kForm);
  int hours = 0;
  int mins = 0;
  if (!reader.Digits(2, hours) || !reader.Take(':') || !reader.Digits(2, mins)) {
    Refuse(text, "has an offset not written +HH:MM or -HH:MM");
  }
  if (hours > 23 || mins > 59) Refuse(text, "has an offset that does not exist");
  const minutes offset = hours * 60min + mins * 1min;
  return east ? offset : -offset;
}

sys_seconds InstantOf(std::string_view text, const TCivilTime& civil, minutes offset) {
  const year_month_day date{year(civil.Year), month(static_cast<unsigned>(civil.Month)),
                            day(static_cast<unsigned>(civil.Day))};
  // Has to precede sys_days(date), whose result is unspecified for a date such as February 30.
  if (!date.ok()) Refuse(text, "names a date that does not exist");
  // A leap second written as 60 is refused too.
  if (civil.Hour > 23 || civil.Minute > 59 || civil.Second > 59) {
    Refuse(text, "names a time of day that does not exist");
  }
  const sys_seconds local =
      sys_days(date) + hours(civil.Hour) + minutes(civil.Minute) + seconds(civil.Second);
  // East is ahead of UTC, so its offset is taken away: 09:00+08:00 is 01:00Z.
  const sys_seconds instant = local - offset;
  const sys_seconds first = sys_days(year(0) / January / 1);
  const sys_seconds last = sys_days(year(10000) / January / 1) - seconds(1);
  // The offset can carry a valid date over the edge: 0000-01-01T00:00+01:00 falls in the year
  // before 0000, which four digits cannot show.
  if (instant < first || instant > last) Refuse(text, "is outside the years 0000 to 9999 in UTC");
  return instant;
}

}  // namespace

sys_seconds ParseIsoTime(std::string_view text) {
  TTimeReader reader(text);
  const TCivilTime civil = ReadCivilTime(text, reader);
  const minutes offset = ReadOffset(text, reader);
  if (!reader.AtEnd()) Refuse(text, std::string("is not a time of the form ") + kForm);
  return InstantOf(text, civil, offset);
}

std::string IsoTimeText(sys_seconds time) {
  // floor, not a cast, which would round towards zero: one second before 1970 must give 1969-12-31
  // and 23:59:59, not January 1 and a negative clock.
  const sys_days date = floor<days>(time);
  const year_month_day ymd(date);
  const hh_mm_ss<seconds> clock(time - date);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

}  // namespace zv

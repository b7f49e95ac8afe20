/*
 * Pins down how ParseIsoTime and IsoTimeText turn text into a UTC instant and back. One table
 * pairs accepted texts with instants, a second pairs refused texts with the start of their
 * message, and a third is written and then read again. RefusalOf turns the exception into a
 * string, so that refusals can be compared like any other value.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "settings/IsoTime.h"

namespace zv {
namespace {

using namespace std::chrono;

// The message ParseIsoTime raises for `text`, or "" when it reads it.
std::string RefusalOf(const std::string& text) {
  // Only std::invalid_argument counts as a refusal; an exception of another type leaves this
  // function and fails the test that called it.
  try {
    (void)ParseIsoTime(text);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

// The instant is the written time minus its offset: 09:00+08:00 is 01:00 UTC, hence day + 1h, and
// 09:00-05:30 is 14:30 UTC. The result may fall on another day, as 00:30+01:00 does: it is 23:30
// UTC the day before, day - 30min.
TEST(IsoTime, ReadsTheInstantTheOffsetMeans) {
  struct TCase {
    const char* Text;
    sys_seconds Instant;
  };
  const sys_days day = 2026y / December / 14;
  const TCase cases[] = {
      {.Text = "2026-12-14T09:00+08:00", .Instant = day + 1h},
      {.Text = "2026-12-14T09:00:30Z", .Instant = day + 9h + 30s},
      {.Text = "2026-12-14T09:00-05:30", .Instant = day + 14h + 30min},
      {.Text = "2026-12-14T00:30+01:00", .Instant = day - 30min},
      {.Text = "2026-12-14T23:59:59-00:00", .Instant = day + 23h + 59min + 59s},
      {.Text = "2024-02-29T12:00Z", .Instant = sys_days(2024y / February / 29) + 12h},
      {.Text = "0000-01-01T00:00Z", .Instant = sys_days(year(0) / January / 1)},
      {.Text = "9999-12-31T23:59:59Z", .Instant = sys_days(9999y / December / 31) + 86399s},
  };
  for (const TCase& c : cases) EXPECT_EQ(ParseIsoTime(c.Text), c.Instant) << c.Text;
}

TEST(IsoTime, RefusesWhatNamesNoInstantSayingWhy) {
  struct TCase {
    const char* Text;
    const char* Reason;
  };
  // The year limit holds for the UTC instant, not for the digits: 0000-01-01T00:00+01:00 falls an
  // hour before year 0000, and 9999-12-31T23:30-01:00 is half past midnight in year 10000.
  const TCase cases[] = {
      {.Text = "2026-12-14T09:00", .Reason = "has no offset from UTC"},
      {.Text = "2026-12-14T09:00:30", .Reason = "has no offset from UTC"},
      {.Text = "2026-12-14T09:00+0800", .Reason = "has an offset not written +HH:MM"},
      {.Text = "2026-12-14T09:00+8:00", .Reason = "has an offset not written +HH:MM"},
      {.Text = "2026-12-14T09:00+24:00", .Reason = "has an offset that does not exist"},
      {.Text = "2026-02-30T09:00Z", .Reason = "names a date that does not exist"},
      {.Text = "2025-02-29T09:00Z", .Reason = "names a date that does not exist"},
      {.Text = "2026-13-01T09:00Z", .Reason = "names a date that does not exist"},
      {.Text = "2026-00-10T09:00Z", .Reason = "names a date that does not exist"},
      {.Text = "2026-12-14T24:00Z", .Reason = "names a time of day that does not exist"},
      {.Text = "2026-12-14T09:60Z", .Reason = "names a time of day that does not exist"},
      {.Text = "2026-12-31T23:59:60Z", .Reason = "names a time of day that does not exist"},
      {.Text = "0000-01-01T00:00+01:00", .Reason = "is outside the years 0000 to 9999"},
      {.Text = "9999-12-31T23:30-01:00", .Reason = "is outside the years 0000 to 9999"},
      {.Text = "2026-12-14 09:00Z", .Reason = "is not a time of the form"},
      {.Text = "2026-12-14t09:00z", .Reason = "is not a time of the form"},
      {.Text = "2026-12-14T09:00:30.5Z", .Reason = "is not a time of the form"},
      {.Text = "2026-12-14T09Z", .Reason = "is not a time of the form"},
      {.Text = "26-12-14T09:00Z", .Reason = "is not a time of the form"},
      {.Text = "20261214T0900Z", .Reason = "is not a time of the form"},
      {.Text = "2026-12-14T09:00Z ", .Reason = "is not a time of the form"},
      {.Text = "2026-12-14T09:00Z+01:00", .Reason = "is not a time of the form"},
      {.Text = "1765702800", .Reason = "is not a time of the form"},
      {.Text = "", .Reason = "is not a time of the form"},
  };
  for (const TCase& c : cases) {
    // With a start position of 0, rfind gives 0 only when the message begins with the quoted text
    // and the reason, so a message may go on after it. The "" of an accepted text cannot match,
    // since the expected start has a quote mark.
    EXPECT_EQ(RefusalOf(c.Text).rfind("\"" + std::string(c.Text) + "\" " + c.Reason, 0), 0U)
        << c.Text << " gave: " << RefusalOf(c.Text);
  }
}

TEST(IsoTime, WritesUtcWithSecondsAndReadsItBack) {
  const sys_seconds day = sys_days(2026y / December / 14);
  const std::pair<sys_seconds, const char*> cases[] = {
      {day + 1h, "2026-12-14T01:00:00Z"},
      {day - 1s, "2026-12-13T23:59:59Z"},
      {sys_days(year(0) / January / 1), "0000-01-01T00:00:00Z"},
      {sys_days(9999y / December / 31) + 86399s, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [instant, text] : cases) {
    EXPECT_EQ(IsoTimeText(instant), text);
    // Checks the pair as inverses, at both ends of the year range too.
    EXPECT_EQ(ParseIsoTime(IsoTimeText(instant)), instant) << text;
  }
}

}  // namespace
}  // namespace zv

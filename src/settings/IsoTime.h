#pragma once

// Absolute times as an administrator writes them in the settings file: ISO 8601
// in its extended form with the offset from UTC that the writer meant, so that a
// time means the same instant on every server whatever its time zone:
//
//   2026-12-14T09:00+08:00   2026-12-14T09:00:30Z   2026-12-14T09:00-05:30
//
// The offset is "Z" or a sign, two digits, ":" and two digits; the basic form
// "+0800" is refused, as ISO 8601 does not mix it with the extended time. No
// fractions of a second, no leap second, no lower-case "t" or "z", no blank
// inside. Only instants from 0000-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
//
// Pure functions over values; thread-safe.

#include <chrono>
#include <string>
#include <string_view>

namespace zv {

// The instant `text` names. Raises std::invalid_argument quoting the text and
// saying what is wrong: no offset, a date or time of day that does not exist
// (February 30, hour 24), or a text of another form.
std::chrono::sys_seconds ParseIsoTime(std::string_view text);

// The instant in UTC with seconds: "2026-12-14T01:00:00Z". ParseIsoTime reads it
// back as the same instant.
std::string IsoTimeText(std::chrono::sys_seconds time);

}  // namespace zv

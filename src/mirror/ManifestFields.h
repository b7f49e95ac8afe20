#pragma once

// The texts of the manifest's fields, each written and read by one pair of
// functions below, so that a value has exactly one spelling: decimal numbers
// without sign, blank or leading zero ("0" alone); a signed 32-bit number with
// "-" only before a non-zero one; times in UTC to the second,
// "2026-12-14T01:00:00Z", from year 0000 to 9999; lower-case hexadecimal digits
// of a fixed count. A reader refuses every other spelling with std::nullopt, so
// that what it reads, written back, is the same bytes.
//
// Pure functions; thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

std::string DecimalText(uint64_t value);
std::optional<uint64_t> ReadDecimal(std::string_view text);

std::string SignedText(int32_t value);
std::optional<int32_t> ReadSigned(std::string_view text);

// Raises TManifestError for a time outside the years 0000 to 9999.
std::string UtcTimeText(std::chrono::sys_seconds time);
std::optional<std::chrono::sys_seconds> ReadUtcTime(std::string_view text);

// Exactly `digits` of 0-9 and a-f.
bool IsLowerHex(std::string_view text, size_t digits);

}  // namespace zv

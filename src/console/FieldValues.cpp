#include "console/FieldValues.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace zv {

std::optional<int> PortFieldValue(std::string_view text) {
  std::string number;
  bool negative = false;
  bool point = false;
  bool wholeDigit = false;  // a digit other than 0 before the point: the value is at least 1
  for (const char c : text) {
    if (c == '-' || c == '(') negative = true;
    if (c >= '0' && c <= '9') {
      number += c;
      if (c != '0' && !point) wholeDigit = true;
    }
    if (c == '.' && !point) {
      point = true;
      number += c;
    }
  }
  if (number.find_first_of("0123456789") == std::string::npos) return std::nullopt;
  // from_chars never raises (a pasted text may hold any number of digits) and reads
  // "." as the point whatever the locale; only digits and one point reach it.
  constexpr double kIntMax = std::numeric_limits<int>::max();
  double parsed = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parsed);
  if (error == std::errc::result_out_of_range) {
    parsed = wholeDigit ? kIntMax : 0;  // too large to hold, or too close to 0
  } else if (error != std::errc()) {
    parsed = 0;
  }
  const double value = std::nearbyint(parsed);  // halves to even
  const double limited = std::min(value, kIntMax);
  return static_cast<int>(negative ? -limited : limited);
}

std::string ErrorBoxText(std::string text) {
  if (text.empty() || static_cast<unsigned char>(text.back()) > '.') text += '.';
  return text;
}

}  // namespace zv

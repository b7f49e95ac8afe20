#include "console/FieldValues.h"

#include <cmath>
#include <limits>

namespace zv {

std::optional<int> PortFieldValue(std::string_view text) {
  std::string number;
  bool negative = false;
  bool point = false;
  for (const char c : text) {
    if (c == '-' || c == '(') negative = true;
    if (c >= '0' && c <= '9') number += c;
    if (c == '.' && !point) {
      point = true;
      number += c;
    }
  }
  if (number.find_first_of("0123456789") == std::string::npos) return std::nullopt;
  const double value = std::nearbyint(std::stod(number));  // halves to even
  const double limited = std::min(value, static_cast<double>(std::numeric_limits<int>::max()));
  return static_cast<int>(negative ? -limited : limited);
}

std::string ErrorBoxText(std::string text) {
  if (text.empty() || static_cast<unsigned char>(text.back()) > '.') text += '.';
  return text;
}

}  // namespace zv

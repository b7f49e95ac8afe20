#pragma once

// Small rules shared by the readers of the settings' texts: blanks, digits, and
// refusals whose message quotes the text and, where a key is at fault, begins
// with the key. Pure functions; thread-safe. Private to src/settings.

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zv::settings_text {

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

inline bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Raises std::invalid_argument: "\"TEXT\" WHAT".
[[noreturn]] inline void Refuse(std::string_view text, std::string_view what) {
  throw std::invalid_argument("\"" + std::string(text) + "\" " + std::string(what));
}

// Runs `parse`, putting `prefix` before the message of what it raises.
template <typename TParse>
auto Prefixed(const std::string& prefix, TParse parse) {
  try {
    return parse();
  } catch (const std::invalid_argument& error) {
    throw std::invalid_argument(prefix + error.what());
  }
}

}  // namespace zv::settings_text

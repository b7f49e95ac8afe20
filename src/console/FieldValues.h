#pragma once

// How the window's fields read their texts: pure functions, testable without a
// window. Thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "net/PortNumber.h"

namespace zv {

inline constexpr int kPortMin = 1;
inline constexpr int kPortMax = static_cast<int>(kHighestPort);
inline constexpr int kVersionPartMin = 0;
inline constexpr int kVersionPartMax = 100;

// The port field's value: the number its text spells once characters that
// cannot belong to a number are ignored, rounded; a "-" or "(" makes it negative.
// A number beyond an int, of any length, reads as the largest int (with its
// sign); never raises. nullopt when the text holds no digit (the field then
// shows 1).
std::optional<int> PortFieldValue(std::string_view text);

// The text of an error box: a "." is added unless the last character sorts at or
// below "." (as "." or ")" do).
std::string ErrorBoxText(std::string text);

}  // namespace zv

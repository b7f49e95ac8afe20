#pragma once

// The one rule for the names a file request carries: which wire names lead to a
// file below the release folder, as levels, and which are refused.
//
// A wire name is CP936 with "\" between levels; Windows clients treat "/" as a
// separator too, so both split levels. A name is refused when it could lead
// anywhere but below the folder or could not be written there: a ".." or "."
// level, an empty level (a leading or doubled separator, or nothing at all), a
// drive letter ("C:") at the start, a NUL or other control byte, or bytes that
// are not CP936. The server answers such a request "no such file"; a client
// writes no file for such a list entry; the list never holds such a name.
//
// Pure functions; thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace zv {

struct TWireName {
  std::vector<std::string> Levels;  // UTF-8, when Refusal is empty
  std::string Refusal;              // why the name is refused, for people to read
};

TWireName WireNameLevels(std::string_view nameCp936);

// Why `level` (UTF-8) cannot be one level of a wire name, or empty when it can.
// `first`: the level right below the folder, where a drive letter would count.
std::string WireLevelRefusal(std::string_view level, bool first);

}  // namespace zv

#pragma once

// Where a requested name leads in the release folder: the wire name's levels
// (protocol/WireName.h) below the folder, or nothing for a refused name. Links
// that the administrator put inside the folder are followed when the file is
// opened. Pure function; thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace zv {

// The host path of `name` below `releasePath`, or nullopt when the name is refused.
std::optional<std::string> ReleaseFilePath(const std::string& releasePath,
                                           std::string_view nameCp936);

}  // namespace zv

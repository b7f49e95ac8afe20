#pragma once

// Where a requested name leads in the release folder.
//
// Clients name files as the list spells them: CP936, "\" between levels. Windows
// clients treat "/" as a separator too, so both split levels here. A name that
// would leave the release folder is refused: any ".." level, a leading separator,
// a drive letter ("C:"), an empty level, a NUL byte, or bytes that are not CP936.
// Links that the administrator put inside the folder are followed when the file is
// opened. Pure function; thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace zv {

// The host path of `name` below `releasePath`, or nullopt when the name is refused.
std::optional<std::string> ReleaseFilePath(const std::string& releasePath,
                                           std::string_view nameCp936);

}  // namespace zv

#pragma once

// The version stamp of this program, four numbers joined by "."; set once in the
// build. Linux executables carry no version resource, so the stamp is known only
// for the running program itself.

#include <string>

namespace zv {

// The stamp of the executable `fileName` names: this program's own stamp when it
// is the running executable, the empty text for any other file.
std::string GetFileVersionStr(const std::string& fileName);

}  // namespace zv

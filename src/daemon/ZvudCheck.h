#pragma once

// zvud --check: the settings read exactly as a start reads them, the release
// folder and the port tested, and what a start would publish, without listening
// (like `nginx -t`). Also the one reading of the settings that every start uses,
// so that a check and a start never disagree. Main thread.

#include <iosfwd>

#include "daemon/ZvudOptions.h"

namespace zv {

// LoadZvudSettings, after making sure the settings file can be read: a missing
// file gives the defaults, as it always has, but one that exists and cannot be
// read raises std::runtime_error with the reason instead of being taken for
// empty. A stored version of fewer than four parts raises too, naming the key.
TZvudSettings LoadCheckedZvudSettings(const TZvudOptions& options);

// Prints the summary (settings file, folder, files, bytes, port, version line)
// to `out` and returns 0, or the reason to `err` and returns 1.
int RunZvudCheck(const TZvudOptions& options, std::ostream& out, std::ostream& err);
int RunZvudCheck(const TZvudOptions& options);

}  // namespace zv

#pragma once

// zvud --check: the settings read exactly as a start reads them, the release
// folder and the port tested, and what a start would publish, without listening
// (like `nginx -t`), through the same reading of the settings as every start
// (LoadCheckedZvudSettings), so that a check and a start never disagree. Main thread.

#include <iosfwd>

#include "daemon/ZvudOptions.h"

namespace zv {

// Prints the summary (settings file, folder, files, bytes, port, version line)
// to `out` and returns 0, or the reason to `err` and returns 1.
int RunZvudCheck(const TZvudOptions& options, std::ostream& out, std::ostream& err);
int RunZvudCheck(const TZvudOptions& options);

}  // namespace zv

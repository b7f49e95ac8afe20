#pragma once

// Helpers for the scan tests: the whole list text of a folder, as clients get it.

#include <string>

#include "catalog/CommonUnit.h"

namespace zv::test {

// Header line "upgradeType,appVersion", then the scan of `root`, joined with CR LF.
std::string ListText(const std::string& root, const TScanOptions& options = {}, int upgradeType = 1,
                     const std::string& appVersion = "2.0.0.5");

// Text with CR LF turned into "\n", for readable failure messages.
std::string Readable(std::string text);

}  // namespace zv::test

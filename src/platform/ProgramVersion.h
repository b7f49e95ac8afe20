#pragma once

// The version stamp every program of this build carries: four numbers joined by
// ".", set once in the build. The window's caption, `--version` of each program
// and the packages all show this one stamp. Pure; thread-safe.

#include <string>

namespace zv {

// "a.b.c.d".
std::string ProgramVersion();

// The line `--version` prints: "<program> <stamp>".
std::string VersionLine(const std::string& program);

}  // namespace zv

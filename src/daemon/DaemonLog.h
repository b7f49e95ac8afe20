#pragma once

// zvud's log: one line per event on standard error, with a timestamp and a level,
// so that a terminal or the journal keeps them. Thread-safe: a line is written
// with a single call.

#include <string>
#include <string_view>

namespace zv {

enum class TLogLevel { Info, Warning, Error };

void Log(TLogLevel level, std::string_view message);

}  // namespace zv

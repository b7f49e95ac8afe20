#pragma once

// zvud's log: one line per event on standard error, with a timestamp and a level,
// so that a terminal or the journal keeps them. When standard error is the
// journal's stream (systemd names it in JOURNAL_STREAM), each line starts with
// its syslog priority instead of the timestamp, which the journal adds itself,
// so that `journalctl -p err` finds the errors. Thread-safe: a line is written
// with a single call.

#include <string>
#include <string_view>

namespace zv {

enum class TLogLevel { Info, Warning, Error };

void Log(TLogLevel level, std::string_view message);

// Whether `fd` is the stream that `journalStream` ("<device>:<inode>", as in
// JOURNAL_STREAM) names.
bool IsJournalStream(const char* journalStream, int fd);

}  // namespace zv

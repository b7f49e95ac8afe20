#pragma once

// zvud's log: one line per event on standard error, with a timestamp and a level,
// so that a terminal or the journal keeps them. When standard error is the
// journal's stream (systemd names it in JOURNAL_STREAM), each line starts with
// its syslog priority instead of the timestamp, which the journal adds itself,
// so that `journalctl -p err` finds the errors. Thread-safe: a line is written
// with a single call.
//
// Every message is made printable here (PrintableText), whatever its caller
// did: a control character, a byte that is not UTF-8 or a character that turns
// the text around (U+202E) in a file name is shown escaped and never reaches a
// terminal or the journal raw, and a message is always one line. Text already
// made printable passes unchanged; a field that must read back exactly is
// quoted by its caller (QuotedDisplayText). A message past 8,192 characters is
// cut, with an ellipsis.
//
// A line waits a moment at most for standard error to take it, and is dropped
// after that: a reader that stopped reading (a pager, a stalled collector) must
// not hold up the thread that logs, least of all the one that takes SIGTERM.
// Once a line was dropped, the next ones do not wait until one goes through.

#include <string>
#include <string_view>

namespace zv {

enum class TLogLevel { Info, Warning, Error };

void Log(TLogLevel level, std::string_view message);

// `message` as Log writes it: printable, on one line, cut when it is too long.
std::string MessageText(std::string_view message);

// Whether `fd` is the stream that `journalStream` ("<device>:<inode>", as in
// JOURNAL_STREAM) names.
bool IsJournalStream(const char* journalStream, int fd);

}  // namespace zv

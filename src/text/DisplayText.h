#pragma once

// Text from outside (file names, a server's messages) made safe to show on a
// terminal or in a log: whatever the bytes were, the result is printable UTF-8,
// and no byte of it can drive the terminal or break a log line.
//
// Pure functions; thread-safe.

#include <string>
#include <string_view>

namespace zv {

// Host text that may not be valid UTF-8: valid sequences stay as they are; control
// bytes and each byte that is not part of a valid sequence show as \xNN.
std::string PrintableText(std::string_view text);

// CP936 text (a name or message from the wire) in printable UTF-8. When the bytes
// are not CP936, every byte above 0x7F shows as \xNN too.
std::string DisplayText(std::string_view cp936);

// DisplayText within double quotes, for a field of a log line: `\` shows as
// `\\` and `"` as \x22 besides, so the field ends at its closing quote and
// every escape reads back as one thing (a name holding `\x22` and one holding
// `"` differ).
std::string QuotedDisplayText(std::string_view cp936);

}  // namespace zv

#pragma once

// Text from outside (file names, a server's messages) made safe to show on a
// terminal or in a log: whatever the bytes were, the result is printable UTF-8,
// and no byte of it can drive the terminal, break a log line or turn the text
// around it (a right-to-left override in a name would make "exe.txt" of what
// follows). PrintableText is the one escaper of log lines: Log() passes every
// message through it, and text it made passes through unchanged.
//
// Pure functions; thread-safe.

#include <string>
#include <string_view>

namespace zv {

// Host text that may not be valid UTF-8: valid sequences stay as they are; control
// bytes and each byte that is not part of a valid sequence show as \xNN; the
// control characters U+0080 to U+009F, the characters that steer the direction
// of text (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and the
// line and paragraph separators (U+2028, U+2029) show as \uNNNN. A backslash
// stays as it is, so the function leaves its own output alone.
std::string PrintableText(std::string_view text);

// Printable UTF-8 `text` of at most `maxCharacters` characters (code points): a
// longer one is cut at a character's end and its last kept character is "…",
// so that a name of tens of kilobytes takes one line of a page or a view.
std::string CutForDisplay(std::string_view text, size_t maxCharacters);

// CP936 text (a name or message from the wire) in printable UTF-8. When the bytes
// are not CP936, every byte above 0x7F shows as \xNN too.
std::string DisplayText(std::string_view cp936);

// DisplayText within double quotes, for a field of a log line: `\` shows as
// `\\` and `"` as \x22 besides, so the field ends at its closing quote and
// every escape reads back as one thing (a name holding `\x22` and one holding
// `"` differ).
std::string QuotedDisplayText(std::string_view cp936);

}  // namespace zv

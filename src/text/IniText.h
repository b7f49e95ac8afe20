#pragma once

// The INI layout as text: finding a key's value and replacing it, on lines in
// memory. Pure functions, so that the file rules can be tested on plain strings.
// A line ends with CR LF, LF or a lone CR, when read and when written.

#include <optional>
#include <string>
#include <string_view>

namespace zv {

// The value of `key` in `section`, blanks and one pair of quotes removed, cut to
// `maxBytes` (never inside a UTF-8 sequence); nullopt when the key or section is
// missing. The first matching section and key count.
std::optional<std::string> FindIniValue(std::string_view text, std::string_view section,
                                        std::string_view key, size_t maxBytes);

// `text` with `key` of `section` set to `value`: replaced where it stands (the
// text unchanged when the key already reads as `value`), appended on a line of its
// own after the last entry of its section, or in a new section at the end. New
// lines end with the text's own line break: the one it uses most (of two used as
// often, the one that got there first), LF for a text without any; the line they
// follow gets that break too. `key` and `value` hold no line break.
std::string SetIniValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value);

}  // namespace zv

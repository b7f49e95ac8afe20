#pragma once

// Conversion between host text (UTF-8) and the clients' code page 936 (GBK).
//
// Every byte that crosses the wire is CP936; the host spells names in UTF-8.
// The functions are thread-safe: each thread keeps its own converter.

#include <optional>
#include <string>
#include <string_view>

namespace zv {

// nullopt when `utf8` is not valid UTF-8 or holds a character without a CP936 spelling.
std::optional<std::string> Utf8ToCp936(std::string_view utf8);

// Whether Utf8ToCp936 would succeed; allocates nothing for ASCII text.
bool HasCp936Spelling(std::string_view utf8);

// nullopt when `cp936` is not valid CP936.
std::optional<std::string> Cp936ToUtf8(std::string_view cp936);

// Length of the UTF-8 sequence at the start of `text` (not empty), 0 when the
// bytes there are not one. Strict, as RFC 3629 has it: overlong forms, surrogates
// (U+D800 to U+DFFF) and values above U+10FFFF are not sequences.
size_t Utf8SequenceLength(std::string_view text);
bool IsValidUtf8(std::string_view text);

// As Utf8ToCp936, but raises std::runtime_error naming the text when it cannot be converted.
std::string Utf8ToCp936OrThrow(std::string_view utf8);

}  // namespace zv

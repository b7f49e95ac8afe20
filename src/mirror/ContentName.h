#pragma once

// Content between a head office and its branches is named by its SHA-256 in 64
// lower-case hexadecimal digits, and never changes under a name. A branch's store
// keeps it at "ab/cdef…" below the store folder (the first two digits a folder,
// the other 62 the file), so that no folder holds more than a 256th of it.
//
// A name from outside (a manifest, a URL) becomes a path only after
// IsContentName accepted it: 64 digits of 0-9 and a-f can hold no "/", "..",
// NUL or blank, so no outside text ever names a path of its own choosing.
//
// Pure functions; thread-safe.

#include <string>
#include <string_view>

namespace zv {

inline constexpr size_t kContentNameDigits = 64;

// Exactly 64 of 0-9 and a-f.
bool IsContentName(std::string_view name);

// The name of `content`: its SHA-256.
std::string ContentNameOf(std::string_view content);

// "ab/cdef…", relative to the store folder. Raises std::invalid_argument when
// `name` is not a content name; the message never quotes it.
std::string ContentStorePath(std::string_view name);

}  // namespace zv

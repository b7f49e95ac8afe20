#pragma once

// The file list as a client reads it: CP936 text, every line followed by CR LF,
// a header line "%d,%s" (upgrade method, application version), then one line
// "%s|%d|%s|%d" per entry (path with "\" between levels, size, MD5 digest,
// attribute word). Separators are looked for between characters only: in CP936
// the second byte of a character may be the byte of "\" or "|".
//
// Pure functions; thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

struct TListEntry {
  std::string NameCp936;  // the path exactly as the list spells it: what a file request sends
  std::string Path;       // the same in UTF-8 with "/" between levels
  int32_t Size = 0;       // the low 32 bits of the size, negative from 2 GiB on
  std::string Digest;     // 32 lower-case hexadecimal digits, or empty
  int32_t Attr = 0;       // attribute word, -1 when the server could not read the entry
  size_t Line = 0;        // line number in the list, from 1 (the header)
};

struct TFileList {
  int32_t UpgradeType = 0;
  std::string AppVersion;  // UTF-8
  std::vector<TListEntry> Entries;
};

// Raises TProtocolError naming the first line that does not parse.
TFileList ParseFileList(std::string_view body);

// Why the entry cannot be fetched as a file: a folder or a link to one (the
// folder bit, which the word -1 of an unreadable entry carries too), or no digest
// to check the content against. Empty when it can.
std::string WhyNotFetchable(const TListEntry& entry);

// The levels of a list path below a local folder, or why no local file may be
// written for it. Windows clients split at "/" as well as "\", so a path counts
// as refused when either would take it outside the folder.
struct TLocalLevels {
  std::vector<std::string> Levels;  // when Refusal is empty
  std::string Refusal;
};
TLocalLevels LocalLevelsOf(std::string_view path);

// `utf8` with control bytes as \xNN, so that a name from the server cannot drive
// the terminal it is shown on.
std::string Printable(std::string_view utf8);

}  // namespace zv

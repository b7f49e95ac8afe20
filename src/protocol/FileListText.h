#pragma once

// The text format of the file list that update clients read: code page 936,
// every line (the last one included) followed by CR LF, a header line "%d,%s"
// (upgrade method, application version), then one line "%s|%d|%s|%d" per entry
// (path with "\" between levels, size, MD5 digest, attribute word). The server
// writes it and the client parses it here, so what is written reads back.
// Separators are looked for between characters only: in CP936 the second byte
// of a character may be the byte of "\" or "|".
//
// Pure functions; thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

// "%d,%s": upgrade method and application version, in CP936. Raises when the
// version has no CP936 spelling.
std::string FileListHeaderLine(int32_t upgradeType, std::string_view appVersion);

// Every line followed by CR LF.
std::string JoinFileListLines(const std::vector<std::string>& lines);

// Whether a client can name a host file or folder name: valid UTF-8 with a CP936
// spelling, none of "\", "|", CR, LF (the separators of the list and its paths),
// and a level that a file request may hold (see WireName.h). `topLevel`: the
// name sits right below the release folder.
bool ClientCanName(std::string_view hostName, bool topLevel);

// A host path below the release folder ("a/b.txt") as the list spells it ("a\b.txt"),
// in CP936. Raises when a level has no CP936 spelling.
std::string ListPathOf(std::string_view hostRelativePath);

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

}  // namespace zv

#pragma once

// The text format of the file list that update clients read: code page 936,
// every line (the last one included) followed by CR LF, a header line, then one
// entry line per file with "\" between folder levels.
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
// spelling and none of "\", "|", CR, LF (the separators of the list and its paths).
bool ClientCanName(std::string_view hostName);

// A host path below the release folder ("a/b.txt") as the list spells it ("a\b.txt"),
// in CP936. Raises when a level has no CP936 spelling.
std::string ListPathOf(std::string_view hostRelativePath);

}  // namespace zv

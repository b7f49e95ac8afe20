/*
 * Makes the text pieces of the file list: the header line, the joined lines, and paths turned from
 * UTF-8 host form into CP936.
 */
#include "catalog/FileListText.h"

#include <algorithm>

#include "platform/CodePage.h"

namespace zv {

std::string FileListHeaderLine(int32_t upgradeType, std::string_view appVersion) {
  return std::to_string(upgradeType) + "," + Utf8ToCp936OrThrow(appVersion);
}

std::string JoinFileListLines(const std::vector<std::string>& lines) {
  size_t total = 0;
  for (const std::string& line : lines) total += line.size() + 2;
  std::string text;
  text.reserve(total);
  for (const std::string& line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

bool ClientCanName(std::string_view hostName) {
  // After ListPathOf a backslash would pass for a level separator; '|' splits an entry's fields,
  // and CR LF ends its line.
  if (hostName.find_first_of("\\|\r\n") != std::string_view::npos) return false;
  return HasCp936Spelling(hostName);
}

std::string ListPathOf(std::string_view hostRelativePath) {
  std::string path(hostRelativePath);
  // Done while the path is still UTF-8, where a '/' byte is never part of a longer character.
  std::replace(path.begin(), path.end(), '/', '\\');
  return Utf8ToCp936OrThrow(path);
}

}  // namespace zv

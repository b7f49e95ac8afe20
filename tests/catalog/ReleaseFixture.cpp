/*
 * Builds a folder's list text for the tests and makes it easy to compare.
 */
#include "ReleaseFixture.h"

#include "protocol/FileListText.h"

namespace zv::test {

std::string ListText(const std::string& root, const TScanOptions& options, int upgradeType,
                     const std::string& appVersion) {
  // The header goes in first, because the scan adds its lines behind it.
  std::vector<std::string> lines{FileListHeaderLine(upgradeType, appVersion)};
  ScanReleaseFolder(root, root, lines, options);
  return JoinFileListLines(lines);
}

std::string Readable(std::string text) {
  std::string readable;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before LF is dropped; a lone one stays visible.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    readable.push_back(text[i]);
  }
  return readable;
}

}  // namespace zv::test

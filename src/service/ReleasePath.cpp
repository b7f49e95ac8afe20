#include "service/ReleasePath.h"

#include <cctype>

#include "platform/CodePage.h"

namespace zv {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool StartsWithDriveLetter(std::string_view name) {
  return name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

}  // namespace

std::optional<std::string> ReleaseFilePath(const std::string& releasePath,
                                           std::string_view nameCp936) {
  if (nameCp936.empty() || nameCp936.find('\0') != std::string_view::npos) return std::nullopt;
  const auto name = Cp936ToUtf8(nameCp936);
  if (!name || StartsWithDriveLetter(*name)) return std::nullopt;

  std::string path = releasePath;
  size_t levelStart = 0;
  for (size_t i = 0; i <= name->size(); ++i) {
    if (i < name->size() && !IsSeparator((*name)[i])) continue;
    const std::string_view level = std::string_view(*name).substr(levelStart, i - levelStart);
    if (level.empty() || level == "..") return std::nullopt;
    path += '/';
    path += level;
    levelStart = i + 1;
  }
  return path;
}

}  // namespace zv

#include "service/ReleasePath.h"

#include "protocol/WireName.h"

namespace zv {

std::optional<std::string> ReleaseFilePath(const std::string& releasePath,
                                           std::string_view nameCp936) {
  const TWireName wire = WireNameLevels(nameCp936);
  if (!wire.Refusal.empty()) return std::nullopt;
  std::string path = releasePath;
  for (const std::string& level : wire.Levels) {
    path += '/';
    path += level;
  }
  return path;
}

}  // namespace zv

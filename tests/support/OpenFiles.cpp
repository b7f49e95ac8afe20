#include "support/OpenFiles.h"

#include <filesystem>

namespace zv::test {

bool HoldsOpen(pid_t pid, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path wanted = fs::weakly_canonical(path, error);
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code linkError;  // a descriptor may close while the folder is read
    if (fs::read_symlink(entry.path(), linkError) == wanted) return true;
  }
  return false;
}

}  // namespace zv::test

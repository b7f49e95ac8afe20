#include "client/LocalTree.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "digest/MD5.h"

namespace zv {
namespace fs = std::filesystem;

namespace {

enum class TKind { Missing, Folder, File, Other };

TKind KindOf(const fs::path& path, struct stat& st) {
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return TKind::Missing;
    throw std::system_error(errno, std::generic_category(), "cannot examine " + path.string());
  }
  if (S_ISDIR(st.st_mode)) return TKind::Folder;
  if (S_ISREG(st.st_mode)) return TKind::File;
  return TKind::Other;
}

template <class TVisit>
void WalkBelow(const fs::path& root, TVisit visit) {
  std::error_code error;
  fs::recursive_directory_iterator it(root, error);
  if (error == std::errc::no_such_file_or_directory) return;
  if (error) throw fs::filesystem_error("cannot list", root, error);
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) throw fs::filesystem_error("cannot list", it->path(), error);
    visit(*it);
  }
  if (error) throw fs::filesystem_error("cannot list", root, error);
}

}  // namespace

TLocalState TLocalTree::Compare(const std::vector<std::string>& levels, int32_t size,
                                std::string_view digest) const {
  fs::path file;
  const TLocalState shape = CompareShape(levels, size, file);
  if (shape != TLocalState::Same) return shape;
  return MD5File(file.string()) == digest ? TLocalState::Same : TLocalState::Differs;
}

TLocalState TLocalTree::CompareShape(const std::vector<std::string>& levels, int32_t size,
                                     fs::path& file) const {
  fs::path path = Root;
  struct stat st {};
  for (size_t i = 0; i < levels.size(); ++i) {
    path /= levels[i];
    const TKind kind = KindOf(path, st);
    if (kind == TKind::Missing) return TLocalState::Missing;
    const bool last = i + 1 == levels.size();
    if (kind != (last ? TKind::File : TKind::Folder)) return TLocalState::Differs;
  }
  const auto localSize = static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
  if (localSize != size) return TLocalState::Differs;
  file = std::move(path);
  return TLocalState::Same;
}

fs::path TLocalTree::MakeFolderFor(const std::vector<std::string>& levels) const {
  fs::path folder = Root;
  struct stat st {};
  for (size_t i = 0; i + 1 < levels.size(); ++i) {
    folder /= levels[i];
    const TKind kind = KindOf(folder, st);
    if (kind == TKind::Folder) continue;
    if (kind != TKind::Missing) {
      throw std::runtime_error(folder.string() + " is in the way: it is not a folder");
    }
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "cannot create " + folder.string());
    }
  }
  return folder;
}

std::vector<std::string> TLocalTree::NonFolders() const {
  std::vector<std::string> found;
  WalkBelow(Root, [&](const fs::directory_entry& entry) {
    if (entry.symlink_status().type() != fs::file_type::directory) {
      found.push_back(entry.path().lexically_relative(Root).generic_string());
    }
  });
  return found;
}

std::vector<std::string> TLocalTree::FoldersDeepestFirst() const {
  std::vector<std::string> found;
  WalkBelow(Root, [&](const fs::directory_entry& entry) {
    if (entry.symlink_status().type() == fs::file_type::directory) {
      found.push_back(entry.path().lexically_relative(Root).generic_string());
    }
  });
  // A folder's path is longer than its parent's, so longest first puts every
  // folder before its parent.
  std::stable_sort(found.begin(), found.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return found;
}

}  // namespace zv

/*
 * Creates a uniquely named temporary folder, writes files and folders below it, and removes the
 * tree on destruction. Removal first gives the owner back access to the directories, because a
 * test may have taken it away. Errors during that cleanup are ignored, while errors in creating or
 * writing raise.
 */
#include "support/TempFolder.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace zv::test {
namespace fs = std::filesystem;

namespace {

// Tests take permissions away; give them back so that removal can go everywhere.
void RestorePermissions(const fs::path& root) {
  std::error_code ignored;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
  // A directory is entered only on the increment after its turn in the loop, so the permissions
  // added in the body are in place before the walk opens it.
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows links, and so would the permission change; the second test keeps it off
    // targets outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
}

}  // namespace

TTempFolder::TTempFolder() {
  std::string pattern = (fs::temp_directory_path() / "zv-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  Root = pattern;
  // mkdtemp creates the folder as 0700; this makes it 0755.
  fs::permissions(Root, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
}

TTempFolder::~TTempFolder() {
  RestorePermissions(Root);
  std::error_code ignored;
  fs::remove_all(Root, ignored);
}

void TTempFolder::WaitUntilSettled(std::chrono::milliseconds margin) const {
  using TClock = std::chrono::system_clock;
  TClock::time_point lastChange{};
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(Root)) {
    struct stat facts {};
    if (lstat(entry.path().c_str(), &facts) != 0) continue;
    // The later of the two times counts: a test can set mtime back, but doing so moves ctime to
    // now.
    for (const timespec& time : {facts.st_mtim, facts.st_ctim}) {
      const auto at = TClock::time_point(std::chrono::duration_cast<TClock::duration>(
          std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
      lastChange = std::max(lastChange, at);
    }
  }
  // A deadline computed from the files, not a guess: the wait ends when it comes.
  std::this_thread::sleep_until(lastChange + margin);
}

std::string TTempFolder::Write(std::string_view relative, std::string_view content) const {
  const fs::path path = Root / relative;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // The explicit flush brings out failures to open or write, which the stream's destructor would
  // swallow.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  return path.string();
}

std::string TTempFolder::MakeFolder(std::string_view relative) const {
  const fs::path path = Root / relative;
  fs::create_directories(path);
  return path.string();
}

}  // namespace zv::test

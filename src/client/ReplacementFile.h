#pragma once

// A file written under a temporary name beside its final name and renamed over
// it only once complete, so that the final name always holds a whole file, the
// old one or the new one. Dropped uncommitted, the temporary file is removed.
//
// Owns the temporary file's descriptor and name. Used by one thread at a time;
// no lock.

#include <filesystem>
#include <string_view>

#include "fs/FileDescriptor.h"

namespace zv {

class TReplacementFile {
 public:
  // Creates the temporary file in `folder`, which must exist. Raises std::system_error.
  TReplacementFile(const std::filesystem::path& folder, const std::string& name);
  ~TReplacementFile();
  TReplacementFile(const TReplacementFile&) = delete;
  TReplacementFile& operator=(const TReplacementFile&) = delete;

  void Write(std::string_view bytes);
  // The content so far is on disk under this name.
  const std::filesystem::path& TemporaryPath() const { return Temporary; }
  // Flushes the content to disk and renames it over the final name. Raises
  // std::system_error; the temporary file is removed then all the same.
  void Commit();

 private:
  TFileDescriptor File;
  std::filesystem::path Temporary;
  std::filesystem::path Final;
  bool Committed = false;
};

}  // namespace zv

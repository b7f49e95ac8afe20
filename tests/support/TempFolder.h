#pragma once

// A fresh folder under the system's temporary folder, removed with everything in
// it when the object goes. World-readable, so that a test may run part of itself
// as an unprivileged user (see Unprivileged.h).

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace zv::test {

class TTempFolder {
 public:
  TTempFolder();
  ~TTempFolder();
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  const std::filesystem::path& Path() const { return Root; }
  std::string operator/(std::string_view relative) const { return (Root / relative).string(); }

  // Writes `content` to `relative`, creating the folders on the way.
  std::string Write(std::string_view relative, std::string_view content) const;
  std::string MakeFolder(std::string_view relative) const;
  // Returns once every file below the folder last changed at least `margin` ago
  // by the wall clock: the files a digest cache trusts (see SettledBefore).
  void WaitUntilSettled(std::chrono::milliseconds margin = std::chrono::milliseconds(2050)) const;

 private:
  std::filesystem::path Root;
};

}  // namespace zv::test

#include "client/ReplacementFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "fs/FileIo.h"

namespace zv {
namespace {

constexpr int kNameAttempts = 100;

[[noreturn]] void Fail(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// A dot name, hidden from listings, that no list entry of a release will have
// by accident; the random part keeps two runs in one folder apart.
std::string TemporaryName(std::mt19937_64& random) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string name = ".zvu-";
  for (int i = 0; i < 12; ++i) name += kDigits[random() % (sizeof kDigits - 1)];
  return name + ".part";
}

}  // namespace

TReplacementFile::TReplacementFile(const std::filesystem::path& folder, const std::string& name)
    : Final(folder / name) {
  std::mt19937_64 random(std::random_device{}());
  for (int attempt = 0; attempt < kNameAttempts && !File.Valid(); ++attempt) {
    Temporary = folder / TemporaryName(random);
    // 0666 with O_EXCL: the umask decides the mode, as for any new file.
    File = TFileDescriptor(
        open(Temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!File.Valid() && errno != EEXIST) Fail("cannot create", Temporary);
  }
  if (!File.Valid()) Fail("cannot create a temporary file in", folder);
}

TReplacementFile::~TReplacementFile() {
  if (!Committed) unlink(Temporary.c_str());
}

void TReplacementFile::Write(std::string_view bytes) {
  WriteAll(File.Get(), bytes, "cannot write " + Temporary.string());
}

void TReplacementFile::Commit() {
  if (fsync(File.Get()) != 0) Fail("cannot write", Temporary);
  File = TFileDescriptor();
  if (rename(Temporary.c_str(), Final.c_str()) != 0) Fail("cannot replace", Final);
  Committed = true;
}

}  // namespace zv

#include "mirror/SigningKeyFiles.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "fs/FileDescriptor.h"
#include "fs/FileIo.h"
#include "mirror/SigningKey.h"

namespace zv {
namespace {

[[noreturn]] void RaiseErrno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A name no other writer picks: 16 random hexadecimal digits.
std::string RandomSuffix() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (const unsigned char b : bytes) suffix += {kHex[b >> 4], kHex[b & 0xF]};
  return suffix;
}

// A file being written beside its final name; removed unless Commit renamed it.
class TPendingFile {
 public:
  TPendingFile(const std::string& folder, const std::string& name, mode_t mode)
      : Final(folder + "/" + name), Temporary(folder + "/." + name + "." + RandomSuffix()) {
    // Made with `mode` and O_EXCL: at no moment may another user open it, and it
    // can be no file (or link) that was there before.
    TFileDescriptor file(
        open(Temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600));
    if (!file.Valid()) RaiseErrno("cannot create " + Temporary);
    // The umask may have taken bits away; these are exactly the bits meant.
    if (fchmod(file.Get(), mode) != 0) {
      const int error = errno;
      unlink(Temporary.c_str());  // no destructor runs for a constructor that raises
      errno = error;
      RaiseErrno("cannot set the mode of " + Temporary);
    }
    Made = true;
    File = std::move(file);
  }
  ~TPendingFile() {
    if (Made) unlink(Temporary.c_str());
  }
  TPendingFile(const TPendingFile&) = delete;
  TPendingFile& operator=(const TPendingFile&) = delete;

  void Write(std::string_view bytes) {
    WriteAll(File.Get(), bytes, "cannot write " + Temporary);
    if (fsync(File.Get()) != 0) RaiseErrno("cannot flush " + Temporary);
  }

  // Puts the file under its name unless something has that name already.
  void Commit() {
    if (renameat2(AT_FDCWD, Temporary.c_str(), AT_FDCWD, Final.c_str(), RENAME_NOREPLACE) != 0) {
      RaiseErrno(errno == EEXIST ? Final + " exists already; no key is replaced"
                                 : "cannot rename " + Temporary + " to " + Final);
    }
    Made = false;
  }

  const std::string& Path() const { return Final; }

 private:
  std::string Final;
  std::string Temporary;
  bool Made = false;
  TFileDescriptor File;
};

void FlushFolder(const std::string& folder) {
  const TFileDescriptor handle(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle.Valid() || fsync(handle.Get()) != 0) RaiseErrno("cannot flush " + folder);
}

void CheckFree(const std::string& path) {
  struct stat seen {};
  if (lstat(path.c_str(), &seen) == 0) {
    throw std::runtime_error(path + " exists already; no key is replaced");
  }
}

}  // namespace

TSigningKeyPaths MakeSigningKeyPair(const std::string& folder) {
  const TSigningKey key = TSigningKey::Generate();
  TPendingFile privateFile(folder, kSigningKeyFile, 0600);
  TPendingFile publicFile(folder, kPublicKeyFile, 0644);
  // Refused before either is renamed, so that no half of a pair is left.
  CheckFree(privateFile.Path());
  CheckFree(publicFile.Path());
  std::string pem = key.PrivatePem();
  try {
    privateFile.Write(pem);
  } catch (...) {
    OPENSSL_cleanse(pem.data(), pem.size());
    throw;
  }
  OPENSSL_cleanse(pem.data(), pem.size());
  publicFile.Write(key.PublicKey().PublicPem());
  publicFile.Commit();
  try {
    privateFile.Commit();
  } catch (...) {
    unlink(publicFile.Path().c_str());
    throw;
  }
  FlushFolder(folder);
  return {privateFile.Path(), publicFile.Path()};
}

}  // namespace zv

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "mirror/SigningKey.h"
#include "mirror/SigningKeyFiles.h"
#include "support/TempFolder.h"

namespace zv {
namespace {

using test::TTempFolder;

mode_t ModeOf(const std::string& path) {
  struct stat seen {};
  EXPECT_EQ(lstat(path.c_str(), &seen), 0) << path;
  return seen.st_mode & 07777;
}

std::set<std::string> NamesIn(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// Sets the process's umask for one scope.
class TUmask {
 public:
  explicit TUmask(mode_t mask) : Old(umask(mask)) {}
  ~TUmask() { umask(Old); }

 private:
  mode_t Old;
};

const std::set<std::string> kPair = {kSigningKeyFile, kPublicKeyFile};

// Whatever the umask, the private key is its owner's alone and the public key
// everyone's, and the two belong together.
TEST(SigningKeyFiles, WritesAPairOnlyItsOwnerCanRead) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    TTempFolder tmp;
    TSigningKeyPaths paths;
    {
      const TUmask umask(mask);
      paths = MakeSigningKeyPair(tmp.Path().string());
    }
    EXPECT_EQ(paths.Private, tmp / kSigningKeyFile);
    EXPECT_EQ(ModeOf(paths.Private), 0600) << "umask " << mask;
    EXPECT_EQ(ModeOf(paths.Public), 0644) << "umask " << mask;
    EXPECT_EQ(NamesIn(tmp.Path()), kPair);
    const std::string message = "serial 1\n";
    EXPECT_TRUE(TVerifyKey::LoadPem(paths.Public)
                    .Verify(message, TSigningKey::LoadPem(paths.Private).Sign(message)));
  }
}

// A key already there, or anything at either name, is never replaced, and a
// refused call leaves nothing of its own behind.
TEST(SigningKeyFiles, NeverReplacesWhatIsThere) {
  TTempFolder tmp;
  const TSigningKeyPaths first = MakeSigningKeyPair(tmp.Path().string());
  const std::string privatePem = FileText(first.Private);
  EXPECT_THROW(MakeSigningKeyPair(tmp.Path().string()), std::runtime_error);
  EXPECT_EQ(FileText(first.Private), privatePem);
  EXPECT_EQ(NamesIn(tmp.Path()), kPair);

  for (const char* taken : {kSigningKeyFile, kPublicKeyFile}) {
    TTempFolder other;
    // A link at the name, to a file that must stay untouched.
    other.Write("target", "mine");
    std::filesystem::create_symlink(other / "target", other / taken);
    try {
      MakeSigningKeyPair(other.Path().string());
      ADD_FAILURE() << "wrote over " << taken;
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("exists already"), std::string::npos)
          << error.what();
    }
    EXPECT_EQ(NamesIn(other.Path()), (std::set<std::string>{"target", taken}));
    EXPECT_EQ(FileText(other / "target"), "mine");
  }
}

TEST(SigningKeyFiles, AMissingFolderIsNamed) {
  TTempFolder tmp;
  try {
    MakeSigningKeyPair(tmp / "missing");
    ADD_FAILURE() << "wrote into a missing folder";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(tmp / "missing"), std::string::npos) << error.what();
  }
  EXPECT_TRUE(NamesIn(tmp.Path()).empty());
}

}  // namespace
}  // namespace zv

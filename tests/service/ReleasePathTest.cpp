// Which names reach which files below a release folder, looked up in one call
// where the kernel allows it and level by level where it does not (an older
// kernel, or a sandbox that forbids openat2): both ways give the same answers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <iostream>

#include "service/ReleasePath.h"
#include "support/TempFolder.h"

namespace zv {
namespace {

namespace fs = std::filesystem;

struct TLookupCase {
  const char* Name;
  const char* Content;  // nullptr: not found
};

// Links to folders are never entered; a link at the last level is followed;
// FIFOs are never opened.
const TLookupCase kCases[] = {
    {"top.txt", "top"},
    {"a\\b\\c\\deep.txt", "deep"},
    {"a/b/c/deep.txt", "deep"},
    {"a\\b\\filelink.txt", "top"},
    {"a\\b\\outside.txt", "outside"},
    {"a\\uplink\\b\\c\\deep.txt", nullptr},
    {"outlink\\secret.txt", nullptr},
    {"a\\b\\outlink\\secret.txt", nullptr},
    {"a\\b\\pipe", nullptr},
    {"a\\b", nullptr},
    {"a\\missing\\deep.txt", nullptr},
    {"top.txt\\deep.txt", nullptr},
    {"a\\..\\top.txt", nullptr},
};

class ReleasePath : public testing::Test {
 protected:
  void SetUp() override {
    Tmp.Write("outside/secret.txt", "outside");
    Tmp.Write("release/top.txt", "top");
    Tmp.Write("release/a/b/c/deep.txt", "deep");
    fs::create_symlink(Tmp / "release/top.txt", Tmp / "release/a/b/filelink.txt");
    fs::create_symlink(Tmp / "outside/secret.txt", Tmp / "release/a/b/outside.txt");
    fs::create_directory_symlink(Tmp / "release/a", Tmp / "release/a/uplink");
    fs::create_directory_symlink(Tmp / "outside", Tmp / "release/outlink");
    fs::create_directory_symlink(Tmp / "outside", Tmp / "release/a/b/outlink");
    ASSERT_EQ(mkfifo((Tmp / "release/a/b/pipe").c_str(), 0644), 0);
  }

  // The number of cases answered wrongly, each told on standard error.
  int WrongAnswers() const {
    const TFileDescriptor release(open((Tmp / "release").c_str(), O_PATH | O_DIRECTORY));
    int wrong = 0;
    for (const TLookupCase& lookup : kCases) {
      struct stat facts {};
      const TFileDescriptor file = OpenReleaseFile(release.Get(), lookup.Name, facts);
      const std::string content = file.Valid() ? ReadAll(file.Get()) : "";
      const bool right = lookup.Content ? file.Valid() && content == lookup.Content &&
                                              facts.st_size == static_cast<off_t>(content.size())
                                        : !file.Valid();
      if (!right) {
        std::cerr << lookup.Name << ": got " << (file.Valid() ? "\"" + content + "\"" : "none")
                  << "\n";
        ++wrong;
      }
    }
    return wrong;
  }

  static std::string ReadAll(int fd) {
    char bytes[64];
    const ssize_t got = read(fd, bytes, sizeof bytes);
    return got > 0 ? std::string(bytes, static_cast<size_t>(got)) : "";
  }

  test::TTempFolder Tmp;
};

// Makes openat2 fail with ENOSYS in this process from now on, as on a kernel
// without it.
void WithoutOpenat2() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter{.len = std::size(program), .filter = program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    std::perror("seccomp");
    std::_Exit(3);
  }
}

TEST_F(ReleasePath, NamesLeadToTheSameFilesInOneCall) { EXPECT_EQ(WrongAnswers(), 0); }

TEST_F(ReleasePath, NamesLeadToTheSameFilesLevelByLevel) {
  EXPECT_EXIT(
      {
        WithoutOpenat2();
        std::_Exit(WrongAnswers() == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zv

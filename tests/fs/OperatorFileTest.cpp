// Files an operator names for zvud to append to: what opens, what is refused,
// and that nothing waits for a reader.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fs/OperatorFile.h"
#include "support/TempFolder.h"

namespace zv {
namespace {

std::string ReadAll(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

TEST(OpenForAppending, AMissingFileIsMadeWithTheModeAndAppendedTo) {
  test::TTempFolder tmp;
  const std::string path = tmp.Write("kept.log", "old\n");
  const std::string fresh = tmp / "fresh.log";
  for (const std::string& name : {path, fresh}) {
    const TFileDescriptor file = OpenForAppending(name, 0640);
    ASSERT_EQ(write(file.Get(), "new\n", 4), 4);
  }
  EXPECT_EQ(ReadAll(path), "old\nnew\n");
  EXPECT_EQ(ReadAll(fresh), "new\n");
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(std::filesystem::status(fresh).permissions(), std::filesystem::perms(0640 & ~mask));
}

// A FIFO replaced by a regular file between the look and the open: the file's
// lines stay, and what is written goes after them.
TEST(OpenForAppending, AFifoReplacedByAFileIsAppendedTo) {
  test::TTempFolder tmp;
  const std::string path = tmp.Write("access.log", "kept line one\nkept line two\n");
  const TFileDescriptor file = OpenForAppendingSeen(path, 0640, true);
  ASSERT_EQ(write(file.Get(), "new\n", 4), 4);
  EXPECT_EQ(ReadAll(path), "kept line one\nkept line two\nnew\n");
}

// Neither the open nor a write waits for a reader that is not there; a full
// pipe fails the write at once.
TEST(OpenForAppending, AFifoWithoutAReaderOpensAndNeverWaits) {
  test::TTempFolder tmp;
  const std::string path = tmp / "log.fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const TFileDescriptor file = OpenForAppending(path, 0640);
  const std::string chunk(4096, 'x');
  ssize_t written = 0;
  while ((written = write(file.Get(), chunk.data(), chunk.size())) > 0) {
  }
  EXPECT_EQ(written, -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(OpenForAppending, ACharacterDeviceOpens) {
  const TFileDescriptor file = OpenForAppending("/dev/null", 0640);
  EXPECT_EQ(write(file.Get(), "x\n", 2), 2);
}

TEST(OpenForAppending, WhatTakesNoLinesIsRefusedByName) {
  test::TTempFolder tmp;
  const std::string folder = tmp.MakeFolder("logs");
  const std::string socketPath = tmp / "log.socket";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const TFileDescriptor socketFile(listener);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  for (const std::string& path : {folder, socketPath, tmp / "missing/access.log"}) {
    try {
      OpenForAppending(path, 0640);
      ADD_FAILURE() << path << " opened";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace zv

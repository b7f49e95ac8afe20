#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "fs/FileDescriptor.h"
#include "fs/FileIo.h"
#include "support/TempFolder.h"

namespace zv {
namespace {

std::atomic<int> SignalsSeen{0};

void CountSignal(int) { ++SignalsSeen; }

// SIGUSR1 counted, without SA_RESTART, so that a write blocked when it comes
// returns early; the old disposition comes back when the object goes.
class TInterruptingSignal {
 public:
  TInterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &Old);
  }
  ~TInterruptingSignal() { sigaction(SIGUSR1, &Old, nullptr); }
  TInterruptingSignal(const TInterruptingSignal&) = delete;
  TInterruptingSignal& operator=(const TInterruptingSignal&) = delete;

 private:
  struct sigaction Old {};
};

// Bytes that differ from one position to the next, so a lost or repeated piece shows.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 1;
  for (char& byte : bytes) {
    state = state * 1664525 + 1013904223;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Reads the pipe to its end; before every read, signals `writer` when asked to.
// Reads of less than a page free no room in the pipe by themselves, so a signal
// often finds the writer blocked before it wrote anything (EINTR), and otherwise
// after it wrote a part (a short write).
std::string ReadToEnd(int fd, std::thread& writer, bool interrupt) {
  std::string got;
  char chunk[1000];
  for (;;) {
    if (interrupt) pthread_kill(writer.native_handle(), SIGUSR1);
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  return got;
}

// Several MiB through a pipe of 64 KiB: the writer blocks again and again, and
// each time a signal may cut its call short.
TEST(WriteAll, DeliversEveryByteThroughAPipeReadByAnotherThread) {
  const TInterruptingSignal signal;
  const std::string bytes = Pattern(size_t{4} << 20);
  for (const bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "interrupted by signals" : "undisturbed");
    SignalsSeen = 0;
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    TFileDescriptor readEnd(ends[0]);
    TFileDescriptor writeEnd(ends[1]);
    std::string failure;
    std::thread writer([&bytes, &failure, fd = std::move(writeEnd)] {
      try {
        WriteAll(fd.Get(), bytes);
      } catch (const std::system_error& error) {
        failure = error.what();
      }
    });
    const std::string got = ReadToEnd(readEnd.Get(), writer, interrupt);
    writer.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes);
    EXPECT_EQ(SignalsSeen.load() > 0, interrupt);
  }
}

TEST(WriteAll, RaisesWithTheErrorAndTheCallersWords) {
  test::TTempFolder tmp;
  const std::string readOnly = tmp.Write("read-only.txt", "old");
  struct Case {
    std::string Path;
    int Flags;
    std::string Failure;
    int Error;
    std::string Expected;
  };
  const Case cases[] = {
      {"/dev/full", O_WRONLY, "cannot write /dev/full", ENOSPC,
       "cannot write /dev/full: No space left on device"},
      {readOnly, O_RDONLY, "write", EBADF, "write: Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    const TFileDescriptor file(open(c.Path.c_str(), c.Flags | O_CLOEXEC));
    ASSERT_TRUE(file.Valid());
    try {
      WriteAll(file.Get(), "some bytes", c.Failure);
      ADD_FAILURE() << "no error raised";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::error_code(c.Error, std::generic_category()));
      EXPECT_EQ(std::string(error.what()), c.Expected);
    }
  }
}

TEST(WriteAll, WritesNothingForNoBytes) {
  const TFileDescriptor file(open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(file.Valid());
  EXPECT_NO_THROW(WriteAll(file.Get(), ""));
}

}  // namespace
}  // namespace zv

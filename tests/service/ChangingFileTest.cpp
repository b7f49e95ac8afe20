// A file rewritten while it is being sent never reaches a client as a complete
// reply with bytes of neither version: the client gets the whole file as it was,
// or a reply cut short that it knows to retry.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "ServedFolder.h"
#include "protocol/UpdateProtocol.h"
#include "support/Loopback.h"
#include "support/TempFolder.h"

namespace zv {
namespace {

constexpr size_t kFileSize = size_t{16} << 20;

std::string Pattern(char seed, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i % 251);
  return bytes;
}

// What the client received: the announced length and the bytes until the reply
// was complete or the connection closed.
struct TReceived {
  uint32_t Announced = 0;
  std::string Body;
};

TReceived Receive(int fd, const std::function<void()>& midway) {
  std::string header(kReplyHeaderSize, '\0');
  if (recv(fd, header.data(), header.size(), MSG_WAITALL) != static_cast<ssize_t>(header.size())) {
    return {};
  }
  TReceived received{ParseReplyHeader(header).Length, {}};
  std::vector<char> chunk(256 * 1024);
  bool changed = false;
  while (received.Body.size() < received.Announced) {
    const ssize_t got = recv(fd, chunk.data(), chunk.size(), 0);
    if (got <= 0) break;
    received.Body.append(chunk.data(), static_cast<size_t>(got));
    if (!changed && received.Body.size() >= (1u << 20)) {
      midway();
      changed = true;
    }
  }
  return received;
}

TEST(ChangingFile, AClientGetsTheOldFileWholeOrABrokenReplyNeverAMix) {
  test::TTempFolder tmp;
  const std::string original = Pattern('a', kFileSize);
  const std::string path = tmp.Write("release/big.bin", original);
  test::TServedFolder served;
  ASSERT_EQ(served.Start(tmp / "release").Result, TStartOutcome::TResult::Started);
  const std::function<void()> changes[] = {
      [&] { std::ofstream(path, std::ios::app | std::ios::binary) << Pattern('x', 4 << 20); },
      [&] {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(kFileSize - 100);
        file << "rewritten in place";
      },
      [&] { ASSERT_EQ(truncate(path.c_str(), kFileSize / 2), 0); },
  };
  int broken = 0;
  for (int round = 0; round < 21; ++round) {
    tmp.Write("release/big.bin", original);
    const TFileDescriptor fd = ConnectLoopback(served.Port(), {});
    const std::string request = FileRequestFrame("big.bin");
    ASSERT_GT(send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL), 0);
    const TReceived received = Receive(fd.Get(), changes[round % 3]);
    if (received.Body.size() == received.Announced) {
      EXPECT_TRUE(received.Body == original) << "a whole reply with other bytes, round " << round;
    } else {
      ++broken;
    }
  }
  // The changes land while most of the file is still to be sent.
  EXPECT_GT(broken, 0);
}

}  // namespace
}  // namespace zv

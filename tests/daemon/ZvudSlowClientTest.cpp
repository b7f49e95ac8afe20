// zvud's deadlines, as an administrator sets them: a client that asks and never
// reads is let go, and so is one that begins a request and never ends it; one
// that is connected and asks nothing stays.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/UpdateProtocol.h"
#include "support/ChildProcess.h"
#include "support/Loopback.h"
#include "support/ProcessMemory.h"
#include "support/Sanitizers.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/Wait.h"
#include "support/ZvudLog.h"
#include "support/ZvudProcess.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

TEST(ZvudSlowClient, ANonReaderIsLetGoAnIdleClientStays) {
  test::TTempFolder tmp;
  const std::string large = tmp.Write("release/large.bin", "");
  ASSERT_EQ(truncate(large.c_str(), int64_t{64} << 20), 0);
  tmp.Write("release/small.txt", "small");
  test::TChildProcess zvud = test::StartZvud({"--release-dir", tmp / "release", "--port", "0",
                                              "--send-timeout", "2", "--access-log", "-"});
  const uint16_t port = test::NextPublishedPort(zvud, 10s);
  ASSERT_NE(port, 0) << zvud.Output();
  test::TTestClient idle(port);

  const TFileDescriptor reader = ConnectLoopback(port, {});
  const std::string request = FileRequestFrame("large.bin");
  ASSERT_GT(send(reader.Get(), request.data(), request.size(), MSG_NOSIGNAL), 0);
  // Never read until the deadline has ended the reply, as the access log says;
  // then the connection must have ended short.
  const std::optional<std::string> logged = zvud.NextLineWith("\"large.bin\" 1 ", 30s);
  ASSERT_TRUE(logged) << zvud.Output();
  EXPECT_NE(logged->find(" cut"), std::string::npos) << *logged;
  const timeval wait{3, 0};  // a reply still running would stall the reads after it
  setsockopt(reader.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::vector<char> buffer(1 << 20);
  size_t received = 0;
  for (ssize_t got; (got = recv(reader.Get(), buffer.data(), buffer.size(), 0)) > 0;) {
    received += static_cast<size_t>(got);
  }
  EXPECT_LT(received, size_t{64} << 20);
  EXPECT_EQ(idle.Ask(FileRequestFrame("small.txt")), (test::TReply{rspFileData, "small"}));
}

// 600 connections each send 65,000 bytes of a 65,536-byte request and stop.
// zvud ends them at the request deadline, keeps the idle client, and the memory
// the requests held is given back. What 600 connections cost in themselves
// stays for the next ones: "before" is taken after as many came and went idle.
TEST(ZvudSlowClient, UnfinishedRequestsEndAtTheDeadlineAndTheirMemoryIsGivenBack) {
  test::TTempFolder tmp;
  tmp.Write("release/small.txt", "small");
  test::TChildProcess zvud =
      test::StartZvud({"--release-dir", tmp / "release", "--port", "0", "--request-timeout", "2"});
  const uint16_t port = test::NextPublishedPort(zvud, 10s);
  ASSERT_NE(port, 0) << zvud.Output();
  test::TTestClient idle(port);
  ASSERT_EQ(idle.Ask(test::ListRequest()).Code, 0);
  const long descriptors = test::OpenDescriptors(zvud.Pid());
  const auto allClosed = [&] { return test::OpenDescriptors(zvud.Pid()) <= descriptors; };
  std::vector<TFileDescriptor> connections(600);
  for (TFileDescriptor& connection : connections) connection = ConnectLoopback(port, {});
  ASSERT_TRUE(
      test::WaitFor([&] { return test::OpenDescriptors(zvud.Pid()) >= descriptors + 600; }, 10s));
  connections.clear();
  ASSERT_TRUE(test::WaitFor(allClosed, 10s));
  const long before = test::ResidentKiB(zvud.Pid());

  // The frame announces 65,536 bytes: a file request with a name of 65,535.
  std::string partial{'\x00', '\x01', '\x00', '\x00', '\x01'};
  partial.resize(65000, 'n');
  std::vector<TFileDescriptor> unfinished;
  for (int i = 0; i < 600; ++i) {
    unfinished.push_back(ConnectLoopback(port, {}));
    ASSERT_EQ(send(unfinished.back().Get(), partial.data(), partial.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(partial.size()));
  }
  const long holding = test::ResidentKiB(zvud.Pid());
  const timeval wait{.tv_sec = 15, .tv_usec = 0};
  for (const TFileDescriptor& connection : unfinished) {
    setsockopt(connection.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte = 0;
    // Ended by zvud: the end of the stream, or a reset; a time-out fails.
    const ssize_t got = recv(connection.Get(), &byte, 1, 0);
    ASSERT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got << " " << errno;
  }
  unfinished.clear();
  ASSERT_TRUE(test::WaitFor(allClosed, 10s));
  EXPECT_EQ(idle.Ask(test::FileRequest("small.txt")), (test::TReply{1, "small"}));
  const long after = test::ResidentKiB(zvud.Pid());
  if (!test::kSanitized) {
    EXPECT_LE(after, before + before / 10)
        << "before " << before << " KiB, holding " << holding << " KiB, after " << after << " KiB";
  }
}

}  // namespace
}  // namespace zv

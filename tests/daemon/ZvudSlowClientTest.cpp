// zvud's send deadline, as an administrator sets it: a client that asks and never
// reads is let go; one that is connected and asks nothing stays.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "protocol/UpdateProtocol.h"
#include "support/ChildProcess.h"
#include "support/Loopback.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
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

}  // namespace
}  // namespace zv

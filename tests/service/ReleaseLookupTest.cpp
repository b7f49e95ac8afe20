// Which entries of the release folder a file request can reach, over real sockets.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "ServedFolder.h"
#include "protocol/UpdateProtocol.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"

namespace zv {
namespace {

using test::FileRequest;
using test::TReply;

const std::string kNotFound(kFileNotFoundText);

class ReleaseLookup : public testing::Test {
 protected:
  void SetUp() override {
    Tmp.Write("outside/secret.txt", "outside the release");
    Tmp.Write("release/app/readme.txt", "read me");
    Tmp.Write("release/real.txt", "real");
  }

  uint16_t Start() {
    const TStartOutcome outcome = Served.Start(Tmp / "release");
    EXPECT_EQ(outcome.Result, TStartOutcome::TResult::Started) << outcome.Text;
    return Served.Port();
  }

  test::TTempFolder Tmp;
  test::TServedFolder Served;
};

// A link to a folder is listed once and never entered, so nothing below it is
// served, wherever it points; a link to a file is served as the list shows it.
TEST_F(ReleaseLookup, NamesNeverReachThroughALinkToAFolder) {
  namespace fs = std::filesystem;
  fs::create_directory_symlink(Tmp / "outside", Tmp / "release/outlink");
  fs::create_directory_symlink(Tmp / "release/app", Tmp / "release/applink");
  fs::create_directory_symlink("/", Tmp / "release/rootlink");
  fs::create_symlink(Tmp / "outside/secret.txt", Tmp / "release/filelink.txt");
  fs::create_symlink(Tmp / "release/real.txt", Tmp / "release/app/inner.txt");
  test::TTestClient client(Start());
  const std::pair<std::string, TReply> cases[] = {
      {"outlink\\secret.txt", {rspError, "outlink\\secret.txt" + kNotFound}},
      {"applink\\readme.txt", {rspError, "applink\\readme.txt" + kNotFound}},
      {"rootlink\\etc\\passwd", {rspError, "rootlink\\etc\\passwd" + kNotFound}},
      {"outlink", {rspError, "outlink" + kNotFound}},
      {"filelink.txt", {rspFileData, "outside the release"}},
      {"app\\inner.txt", {rspFileData, "real"}},
      {"app\\readme.txt", {rspFileData, "read me"}},
  };
  for (const auto& [name, reply] : cases) EXPECT_EQ(client.Ask(FileRequest(name)), reply) << name;
}

// Entries that are no regular files are "not found", and never opened: opening a
// socket fails, a FIFO could block, a device could do anything.
TEST_F(ReleaseLookup, SocketsFifosAndDevicesAreNotFound) {
  const std::string socketPath = Tmp / "release/control.sock";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(mkfifo((Tmp / "release/pipe").c_str(), 0644), 0);
  std::vector<std::string> names{"control.sock", "pipe", "app"};
  if (geteuid() == 0) {
    ASSERT_EQ(mknod((Tmp / "release/null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    names.push_back("null");
  }
  test::TTestClient client(Start());
  for (const std::string& name : names) {
    EXPECT_EQ(client.Ask(FileRequest(name)), (TReply{rspError, name + kNotFound})) << name;
  }
  EXPECT_EQ(client.Ask(FileRequest("real.txt")), (TReply{rspFileData, "real"}));
  close(listener);
}

}  // namespace
}  // namespace zv

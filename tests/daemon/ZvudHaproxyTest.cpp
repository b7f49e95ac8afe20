// Three zvud replicas behind a real HAProxy, configured as packaging/haproxy.cfg
// has it, each on its own copy of one release.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "daemon/HaproxyRun.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/Wait.h"
#include "support/ZvudLog.h"
#include "support/ZvudProcess.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::TChildProcess;

constexpr size_t kReplicas = 3;
constexpr int kServerDown = 0;
constexpr int kServerUp = 2;
// 127.0.0.2, in host byte order.
constexpr uint32_t kOtherClient = 0x7F000002;

std::string FileText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs a command to its end; its exit code, or -1.
int Run(const std::vector<std::string>& argv) {
  TChildProcess child(argv);
  return child.Wait(60s).value_or(-1);
}

// The release: folders, a name with no ASCII spelling, files written at a time
// long past, so that a copy that keeps times and one that does not differ.
void MakeRelease(const test::TTempFolder& tmp) {
  tmp.Write("release/app.exe", std::string(70'000, 'x'));
  tmp.Write("release/Cache/b.dat", "bbb");
  tmp.Write("release/busy.dat", "busy");
  tmp.Write("release/程序/说明.txt", "说明");
  tmp.Write("release/.hidden.cfg", "h");
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  for (const auto& entry : fs::recursive_directory_iterator(tmp / "release")) {
    fs::last_write_time(entry.path(), past);
  }
}

// Three copies, each made another way: `cp -a` keeps the times, `tar` with -m
// does not, and a copy of the standard library makes new files with new times.
std::vector<std::string> CopyRelease(const test::TTempFolder& tmp) {
  const std::string release = tmp / "release";
  std::vector<std::string> copies{tmp / "copy-cp", tmp / "copy-tar", tmp / "copy-cpp"};
  EXPECT_EQ(Run({"/bin/cp", "-a", release, copies[0]}), 0);
  fs::create_directory(copies[1]);
  EXPECT_EQ(Run({"/bin/sh", "-c", "tar -C \"$1\" -cf - . | tar -C \"$2\" -xmf -", "sh", release,
                 copies[1]}),
            0);
  fs::copy(release, copies[2], fs::copy_options::recursive);
  return copies;
}

struct stat StatOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// The bytes of the list, straight from a replica that wants a PROXY header
// first: one that names no client, as HAProxy's health checks send.
std::string ListFrom(uint16_t port) {
  test::TTestClient client(port);
  client.Send("PROXY UNKNOWN\r\n");
  const test::TReply reply = client.Ask(test::ListRequest());
  EXPECT_EQ(reply.Code, 0);
  return reply.Body;
}

// Whether some replica's log holds `text` within `timeout`.
bool SomeLogHas(std::vector<std::unique_ptr<TChildProcess>>& replicas, const std::string& text,
                std::chrono::milliseconds timeout) {
  return test::WaitFor(
      [&] {
        for (auto& replica : replicas) {
          if (replica && replica->WaitForOutput(text, 20ms)) return true;
        }
        return false;
      },
      timeout);
}

// Whether a line of some replica's output matches `line` within `timeout`.
bool SomeLogMatches(std::vector<std::unique_ptr<TChildProcess>>& replicas, const std::regex& line,
                    std::chrono::milliseconds timeout) {
  return test::WaitFor(
      [&] {
        for (auto& replica : replicas) {
          if (!replica) continue;
          // Waiting 20 ms for a text never written takes in what has come so far.
          replica->WaitForOutput("\x01", 20ms);
          if (std::regex_search(replica->Output(), line)) return true;
        }
        return false;
      },
      timeout);
}

// Files under `root` by relative path, with their contents.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).string()] = FileText(entry.path());
    }
  }
  return files;
}

TEST(HaproxyConfig, TheTestKeepsTheExampleButItsAddressesAndInterval) {
  const std::string example =
      "global\n    daemon\n    chroot /var/lib/haproxy\n\ndefaults\n    mode tcp\n\n"
      "frontend f\n    bind :9000\n\nbackend b\n    tcp-check send-binary 0000000100\n"
      "    default-server check inter 5s fall 2\n    server a 192.0.2.1:9000\n"
      "    server b 192.0.2.2:9000\n";
  EXPECT_EQ(
      test::ConfigFromExample(example, "global\n    stats socket s\n\n", "fd@7", {10, 11}, "200ms"),
      "global\n    stats socket s\n\n"
      "defaults\n    mode tcp\n\nfrontend f\n    bind fd@7\n\nbackend b\n"
      "    tcp-check send-binary 0000000100\n    default-server check inter 200ms fall 2\n"
      "    server zvud1 127.0.0.1:10\n    server zvud2 127.0.0.1:11\n");
}

TEST(ZvudBehindHaproxy, ReplicasServeOneReleaseAsOneAndNameTheRealClient) {
  if (!fs::exists(test::kHaproxyPath)) {
    GTEST_SKIP() << test::kHaproxyPath << " is missing (Debian package haproxy)";
  }
  test::TTempFolder tmp;
  MakeRelease(tmp);
  const std::vector<std::string> copies = CopyRelease(tmp);
  // Copies are not links to one another, and their times differ.
  for (const char* name : {"app.exe", "程序/说明.txt"}) {
    const struct stat a = StatOf(copies[0] + "/" + name);
    const struct stat b = StatOf(copies[1] + "/" + name);
    const struct stat c = StatOf(copies[2] + "/" + name);
    EXPECT_NE(a.st_ino, b.st_ino);
    EXPECT_NE(b.st_ino, c.st_ino);
    EXPECT_NE(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    EXPECT_NE(a.st_mtim.tv_sec, c.st_mtim.tv_sec);
  }

  std::vector<std::unique_ptr<TChildProcess>> replicas;
  std::vector<uint16_t> ports;
  for (const std::string& copy : copies) {
    replicas.push_back(std::make_unique<TChildProcess>(
        test::ZvudArgv({"--release-dir", copy, "--port", "0", "--app-version", "1.2.3.4",
                        "--proxy-protocol", "--access-log", "-"})));
    ports.push_back(test::NextPublishedPort(*replicas.back(), 30s));
    ASSERT_NE(ports.back(), 0) << replicas.back()->Output();
  }

  // Byte for byte the same list from every replica.
  const std::string list = ListFrom(ports[0]);
  EXPECT_THAT(list, testing::StartsWith("0,1.2.3.4\r\n"));
  EXPECT_THAT(list, testing::HasSubstr("\xB3\xCC\xD0\xF2\\\xCB\xB5\xC3\xF7.txt|6|"));
  for (size_t i = 1; i < kReplicas; ++i) EXPECT_EQ(ListFrom(ports[i]), list) << "replica " << i;

  test::THaproxyRun haproxy(tmp.Path().string(), ports, "200ms");
  ASSERT_TRUE(haproxy.WaitForAll(kServerUp, kReplicas, 30s)) << haproxy.Process().Output();

  // Held connections spread over the replicas (least connections first); each
  // gets the same list.
  std::vector<std::unique_ptr<test::TTestClient>> held;
  for (size_t i = 0; i < kReplicas; ++i) {
    held.push_back(std::make_unique<test::TTestClient>(haproxy.Port()));
    EXPECT_EQ(held.back()->Ask(test::ListRequest()), (test::TReply{0, list}));
  }

  // The client behind HAProxy is named in zvud's log, not HAProxy's address.
  test::TTestClient other(haproxy.Port(), {.Source = kOtherClient});
  EXPECT_EQ(other.Ask(test::ListRequest()), (test::TReply{0, list}));
  EXPECT_TRUE(SomeLogHas(replicas, "INFO client 127.0.0.2 connected through 127.0.0.1", 15s));
  // And so is its reply in the access log.
  const std::regex accessLine("\\+\\d\\d:\\d\\d 127\\.0\\.0\\.2 \\d+ list 0 " +
                              std::to_string(5 + list.size()) + " [0-9.]+ whole current 0.000\n");
  EXPECT_TRUE(SomeLogMatches(replicas, accessLine, 15s));

  // zvu syncs through HAProxy as through one server.
  const std::string address = "127.0.0.1:" + std::to_string(haproxy.Port());
  TChildProcess zvu({ZVU_PATH, "sync", address, tmp / "synced"});
  EXPECT_EQ(zvu.Wait(60s), 0) << zvu.Output();
  EXPECT_EQ(Tree(tmp / "synced"), Tree(tmp / "release"));

  // A replica that dies is taken out by the health check within a few seconds.
  replicas[1]->Signal(SIGKILL);
  replicas[1]->Wait(15s);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::WaitFor([&] { return haproxy.ServerStates()["zvud2"] == kServerDown; }, 30s))
      << haproxy.Process().Output();
  const auto downAfter = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - killed);
  std::printf("replica marked down %lld ms after it died\n",
              static_cast<long long>(downAfter.count()));
  EXPECT_LT(downAfter, 5s);

  // Its client's connection dropped; the others' stay.
  size_t dropped = 0;
  for (auto& client : held) {
    try {
      EXPECT_EQ(client->Ask(test::ListRequest()), (test::TReply{0, list}));
    } catch (const std::exception&) {
      ++dropped;
    }
  }
  EXPECT_EQ(dropped, 1u);
  // New connections land on the replicas that are up.
  for (int i = 0; i < 6; ++i) {
    test::TTestClient client(haproxy.Port());
    EXPECT_EQ(client.Ask(test::ListRequest()), (test::TReply{0, list})) << "connection " << i;
  }
}

}  // namespace
}  // namespace zv

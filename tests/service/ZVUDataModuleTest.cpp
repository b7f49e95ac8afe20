// The update protocol as clients see it, over real sockets on 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "protocol/UpdateProtocol.h"
#include "service/ZVUDataModuleUnit.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/Unprivileged.h"
#include "support/WireNameCases.h"

namespace zv {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using test::FileRequest;
using test::Frame;
using test::ListRequest;
using test::TReply;
using test::TTestClient;

// Held as a std::string so that a test can append it to a name: an error reply's body is the
// requested name, byte for byte as sent, followed by this text.
const std::string kNotFound(kFileNotFoundText);

// Serves a small release from a temporary folder, with one file placed beside that folder so that
// a test can tell when a request has got out of it.
class ServedRelease : public testing::Test {
 protected:
  // The order matters: the files must exist before BuildFileList lists them, port 0 must be
  // allowed before StartService is given it, and the real port is known only once the service
  // listens. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    Release = Tmp.MakeFolder("release");
    Tmp.Write("secret.txt", "outside the release");
    Tmp.Write("release/a.txt", "abc");
    Tmp.Write("release/empty.bin", "");
    Tmp.Write("release/app/readme.txt", "read me");
    Tmp.Write("release/程序/说明.txt", "说明");
    Module.SetSettings({"2.0.0.5", Release, utVersionControl});
    ASSERT_TRUE(Module.BuildFileList());
    // The system chooses the port: one probed as free could be taken by another test first.
    Module.AcceptPortZero(true);
    ASSERT_TRUE(Module.StartService(0)) << Module.StatusText();
    Port = Module.ListeningPort();
  }

  // Starts from an empty string because CopyFileList does not clear what its argument already
  // holds.
  std::string PublishedList() const {
    std::string list;
    Module.CopyFileList(list);
    return list;
  }

  // Declared before Module and therefore destroyed after it: the folder outlives the module that
  // serves from it.
  test::TTempFolder Tmp;
  std::string Release;
  TZVUDataModule Module;
  uint16_t Port = 0;
};

// Checks the raw bytes of the protocol. A request is a 4-byte big-endian length, then a command
// byte and a name: length 6 is command 1 plus the five bytes of "a.txt". A reply puts its kind
// first, then the length of the body alone, so the list takes 5 + 11 = 16 bytes. The s suffix is
// needed because a plain literal would end at its first NUL.
TEST_F(ServedRelease, WorkedExamples) {
  // Replaces the built list with a short fixed one whose reply can be spelled out. It has no entry
  // for a.txt, yet the file is still served below.
  Module.SetFileList("1,2.0.0.5\r\n");
  TTestClient client(Port);
  client.Send("\x00\x00\x00\x01\x00"s);
  // The text is a separate literal because a hex escape takes every hex digit that follows:
  // written together, \x0B and the 1 would be read as one escape.
  EXPECT_EQ(client.Read(16), "\x00\x00\x00\x00\x0B"s + "1,2.0.0.5\r\n");
  client.Send("\x00\x00\x00\x06\x01\x61\x2E\x74\x78\x74"s);
  EXPECT_EQ(client.Read(8),
            "\x01\x00\x00\x00\x03"
            "abc"s);
  // Removed after it has been served once, so the same request must now fail: the reply follows
  // the folder as it is when asked. The error body is 5 bytes of name and 11 of text, 16 or 0x10
  // in all.
  std::remove((Release + "/a.txt").c_str());
  client.Send("\x00\x00\x00\x06\x01\x61\x2E\x74\x78\x74"s);
  EXPECT_EQ(client.Read(21),
            "\x02\x00\x00\x00\x10\x61\x2E\x74\x78\x74\xCE\xC4\xBC\xFE\xB2\xBB\xB4"
            "\xE6\xD4\xDA\x21"s);
}

TEST_F(ServedRelease, RequestsAndTheirReplies) {
  struct Case {
    const char* What;
    std::string Request;
    TReply Reply;
  };
  const std::string list = PublishedList();
  // The leading 1 comes from utVersionControl; the lists built with utSmartFile further down begin
  // with 0.
  ASSERT_THAT(list, testing::StartsWith("1,2.0.0.5\r\n"));
  // A request of length 0 has no command byte and still gets the list. The GBK case asks in GBK
  // bytes for the file that SetUp wrote under its UTF-8 name, and a name that is not valid GBK
  // comes back unchanged in the error.
  const Case cases[] = {
      {"length 0", "\0\0\0\0"s, {rspFileList, list}},
      {"list with extra bytes", Frame("\0extra"s), {rspFileList, list}},
      {"file", FileRequest("a.txt"), {rspFileData, "abc"}},
      {"nested file", FileRequest("app\\readme.txt"), {rspFileData, "read me"}},
      {"GBK name", FileRequest("\xB3\xCC\xD0\xF2\\\xCB\xB5\xC3\xF7.txt"), {rspFileData, "说明"}},
      {"0-byte file", FileRequest("empty.bin"), {rspFileData, ""}},
      {"empty name", FileRequest(""), {rspError, kNotFound}},
      {"subfolder", FileRequest("app"), {rspError, "app" + kNotFound}},
      {"missing file", FileRequest("nope.txt"), {rspError, "nope.txt" + kNotFound}},
      {"name that is not GBK", FileRequest("\xFF\x80\xFF"), {rspError, "\xFF\x80\xFF" + kNotFound}},
  };
  for (const Case& c : cases) {
    TTestClient client(Port);
    EXPECT_EQ(client.Ask(c.Request), c.Reply) << c.What;
    // The connection stays open for the next request.
    EXPECT_EQ(client.Ask(FileRequest("a.txt")), (TReply{rspFileData, "abc"})) << c.What;
  }
}

TEST_F(ServedRelease, BadRequestsCloseTheConnectionWithNothingSent) {
  // Two unknown commands, then three bare lengths with no payload behind them: 0xFFFFFFFF,
  // 0x00010001 (65537) and 0x7FFFFFFF. The server has to refuse these on the length alone, without
  // waiting for the bytes announced.
  const std::string requests[] = {
      Frame("\x02"s), Frame("\xFF"s), "\xFF\xFF\xFF\xFF"s, "\x00\x01\x00\x01"s, "\x7F\xFF\xFF\xFF"s,
  };
  for (const std::string& request : requests) {
    TTestClient client(Port);
    client.Send(request);
    std::string received;
    EXPECT_TRUE(client.ClosedByServer(5s, &received));
    EXPECT_EQ(received, "");
  }
}

TEST_F(ServedRelease, PipelinedRequestsAreAnsweredInOrder) {
  TTestClient client(Port);
  // One Send carries all four requests, so the server must find where each ends. The missing file
  // in second place must not cost the later requests their replies.
  client.Send(FileRequest("a.txt") + FileRequest("missing") + ListRequest() +
              FileRequest("app\\readme.txt"));
  EXPECT_EQ(client.ReadReply(), (TReply{rspFileData, "abc"}));
  EXPECT_EQ(client.ReadReply(), (TReply{rspError, "missing" + kNotFound}));
  EXPECT_EQ(client.ReadReply(), (TReply{rspFileList, PublishedList()}));
  EXPECT_EQ(client.ReadReply(), (TReply{rspFileData, "read me"}));
}

TEST_F(ServedRelease, NamesLeavingTheReleaseFolderAreNotFound) {
  // secret.txt really exists beside the release, so following a name such as "..\secret.txt" would
  // yield file data instead of the error. All names share one connection, which each refusal must
  // leave open.
  const std::string names[] = {"..\\secret.txt", "a\\..\\..\\secret.txt", "\\etc\\passwd",
                               "/etc/passwd",    "C:\\secret.txt",        "app\\..\\..\\secret.txt",
                               "../secret.txt"};
  TTestClient client(Port);
  for (const std::string& name : names) {
    EXPECT_EQ(client.Ask(FileRequest(name)), (TReply{rspError, name + kNotFound})) << name;
  }
}

// Every accepted name of the table is served from its levels; every refused one is
// "not found", though a file sits wherever following the name would have led.
TEST(ServedNames, TheWireNameTableDecidesWhatIsServed) {
  test::TTempFolder tmp;
  const std::string release = tmp.MakeFolder("release");
  tmp.Write("evil", "outside the release");
  // Joins levels with slashes and none in front: {"app", "readme.txt"} gives "app/readme.txt".
  const auto joined = [](const std::vector<std::string>& levels) {
    std::string path;
    for (const std::string& level : levels) path += (path.empty() ? "" : "/") + level;
    return path;
  };
  for (const test::TWireNameCase& c : test::WireNameCases()) {
    // Each file holds its own path, so a reply shows which file was served and not merely that one
    // was. An empty Refusal marks an accepted name.
    if (c.Refusal.empty()) tmp.Write("release/" + joined(c.Levels), "at " + joined(c.Levels));
  }
  TZVUDataModule module;
  module.AcceptPortZero(true);
  module.SetSettings({"1.0.0.0", release, utSmartFile});
  ASSERT_TRUE(module.BuildFileList());
  ASSERT_TRUE(module.StartService(0)) << module.StatusText();
  const uint16_t port = module.ListeningPort();
  TTestClient client(port);
  for (const test::TWireNameCase& c : test::WireNameCases()) {
    const TReply expected = c.Refusal.empty() ? TReply{rspFileData, "at " + joined(c.Levels)}
                                              : TReply{rspError, c.Name + kNotFound};
    EXPECT_EQ(client.Ask(FileRequest(c.Name)), expected) << c.Name;
  }
}

TEST_F(ServedRelease, LinksInsideTheFolderAreFollowed) {
  // A relative link target is resolved from the folder holding the link, so this one reaches the
  // secret.txt beside the release. Unlike a ".." in a requested name, such a link is followed.
  symlink("../secret.txt", (Release + "/shared.txt").c_str());
  TTestClient client(Port);
  EXPECT_EQ(client.Ask(FileRequest("shared.txt")), (TReply{rspFileData, "outside the release"}));
}

TEST_F(ServedRelease, FileTooLargeForTheLengthFieldIsNotFound) {
  const std::string path = Tmp.Write("release/huge.bin", "");
  // 1 << 31 is 2147483648, one more than a signed 32-bit length can hold. The shift is done in 64
  // bits because an int could not hold the result either.
  ASSERT_EQ(truncate(path.c_str(), int64_t{1} << 31), 0);  // sparse: nothing is written
  TTestClient client(Port);
  EXPECT_EQ(client.Ask(FileRequest("huge.bin")), (TReply{rspError, "huge.bin" + kNotFound}));
}

TEST_F(ServedRelease, LargeFileArrivesWhole) {
  std::string content;
  // Numbered lines make each stretch of the text different, so a lost, repeated or swapped block
  // shows up in the comparison.
  for (int i = 0; content.size() < 1'000'000; ++i) content += std::to_string(i) + "\n";
  Tmp.Write("release/large.txt", content);
  TTestClient client(Port);
  EXPECT_EQ(client.Ask(FileRequest("large.txt")), (TReply{rspFileData, content}));
}

// Header and body leave in one write: were the 5 header bytes written alone,
// Nagle's algorithm would hold the body back until the client acknowledged them.
TEST_F(ServedRelease, HeaderLeavesWithTheBody) {
  TTestClient client(Port);
  client.Send(FileRequest("a.txt"));
  EXPECT_EQ(client.ReadAvailable(),
            "\x01\x00\x00\x00\x03"
            "abc"s);
  client.Send(FileRequest("nope"));
  EXPECT_EQ(client.ReadAvailable(),
            "\x02\x00\x00\x00\x0F"
            "nope"s +
                kNotFound);
}

// Not in the fixture: the child that drops its privileges is forked while this
// process has no other threads.
TEST(ServedFile, FileThatCannotBeOpenedClosesWithoutAReply) {
  test::TTempFolder tmp;
  // Mode 0 does not stop root from reading a file, hence the unprivileged child below.
  chmod(tmp.Write("release/locked.bin", "x").c_str(), 0);
  const std::string release = tmp / "release";
  // The child reports its result as text, since a failed expectation inside a forked process would
  // not reach the parent's test run.
  const std::string outcome = test::RunUnprivileged([release] {
    TZVUDataModule module;
    module.AcceptPortZero(true);
    module.SetSettings({"1.0.0.0", release, utSmartFile});
    if (!module.StartService(0)) return "not started"s;
    const uint16_t port = module.ListeningPort();
    TTestClient client(port);
    client.Send(FileRequest("locked.bin"));
    std::string received;
    return client.ClosedByServer(5s, &received) ? "closed after [" + received + "]" : "open"s;
  });
  EXPECT_EQ(outcome, "closed after []");
}

TEST_F(ServedRelease, ListReplacedDuringCopiesArrivesWhole) {
  // The two lists differ in length and content, so a reply mixing them equals neither.
  const std::string longList = "1,long\r\n" + std::string(200'000, 'x') + "\r\n";
  const std::string shortList = "0,short\r\n";
  // Set before the thread starts, so that no reply can carry the list built by SetUp.
  Module.SetFileList(shortList);
  std::atomic<bool> done{false};
  std::thread replacer([&] {
    for (int i = 0; !done; ++i) Module.SetFileList(i % 2 ? longList : shortList);
  });
  TTestClient client(Port);
  for (int i = 0; i < 200; ++i) {
    const TReply reply = client.Ask(ListRequest());
    // EXPECT and not ASSERT: returning early would destroy a thread that has not been joined,
    // which ends the process. Only the size is printed, as the body may be 200 kB.
    EXPECT_TRUE(reply.Body == longList || reply.Body == shortList) << reply.Body.size();
  }
  done = true;
  replacer.join();
}

TEST(FileList, CopyHoldsExactlyTheLastText) {
  TZVUDataModule module;
  std::string copy = "kept:";
  module.CopyFileList(copy);
  EXPECT_EQ(copy, "kept:");
  // The longer text goes first, so that any remainder of it would show behind the ten digits.
  module.SetFileList(std::string(100, 'a'));
  module.SetFileList("0123456789");
  copy.clear();
  module.CopyFileList(copy);
  EXPECT_EQ(copy, "0123456789");
}

TEST(FileList, BuildPublishesTheReleaseOrKeepsThePreviousList) {
  test::TTempFolder tmp;
  tmp.Write("a.txt", "abc");
  TZVUDataModule module;
  std::vector<TBuildReport> reports;
  module.OnFileListBuilt = [&](const TBuildReport& report) { reports.push_back(report); };
  module.SetSettings({"1.0.0.0", tmp.Path().string(), utSmartFile});
  EXPECT_TRUE(module.BuildFileList());
  // A line holds the name, the size and the MD5 of the content, here that of "abc", before its
  // last field.
  const std::string built = "0,1.0.0.0\r\na.txt|3|900150983cd24fb0d6963f7d28e17f72|32\r\n";
  std::string list;
  module.CopyFileList(list);
  EXPECT_EQ(list, built);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Files, 1u);
  EXPECT_EQ(reports[0].Bytes, 3);
  EXPECT_EQ(module.Activity().Counts().FileBytes, 3u);

  module.SetSettings({"版本😀", tmp.Path().string(), utSmartFile});  // no CP936 spelling
  // A build that fails by throwing leaves the published list and FileBytes as they were and adds
  // one to ListBuildFailures.
  EXPECT_THROW(module.BuildFileList(), std::runtime_error);
  list.clear();
  module.CopyFileList(list);
  EXPECT_EQ(list, built);
  EXPECT_EQ(module.Activity().Counts().ListBuildFailures, 1u);
  EXPECT_EQ(module.Activity().Counts().FileBytes, 3u);

  // A folder that is missing is no empty release: nothing is published.
  module.SetSettings({"1.0.0.0", tmp / "missing", utSmartFile});
  EXPECT_THROW(module.BuildFileList(), TFolderMissing);
  list.clear();
  module.CopyFileList(list);
  EXPECT_EQ(list, built);
  EXPECT_TRUE(module.FolderMissing(TRelease::Current));
  // Still 1 from the failure above: a missing folder is reported through FolderMissing and not
  // counted here.
  EXPECT_EQ(module.Activity().Counts().ListBuildFailures, 1u);

  // An empty folder that exists is an empty release.
  tmp.MakeFolder("empty");
  module.SetSettings({"1.0.0.0", tmp / "empty", utSmartFile});
  EXPECT_TRUE(module.BuildFileList());
  list.clear();
  module.CopyFileList(list);
  EXPECT_EQ(list, "0,1.0.0.0\r\n");
  EXPECT_FALSE(module.FolderMissing(TRelease::Current));
}

// Other threads read the settings as one snapshot while the controlling thread
// writes them: a snapshot never mixes two hand-overs.
TEST(Settings, SnapshotNeverMixesTwoHandOvers) {
  TZVUDataModule module;
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!done) {
      const TServiceSettings s = module.Settings();
      if (!s.AppVersion.empty() && s.AppVersion.substr(0, 1) != s.ReleasePath.substr(1, 1)) {
        ++mixed;
      }
    }
  });
  for (int i = 0; i < 20000; ++i) {
    const std::string digit = std::to_string(i % 10);
    module.SetSettings({digit + ".0.0.0", "/" + digit + "/release", i % 2});
  }
  done = true;
  reader.join();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace zv

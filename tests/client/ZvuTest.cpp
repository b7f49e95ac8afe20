// zvu as a user runs it: a real process against zvud or a scripted server on
// 127.0.0.1, with what it prints and its exit code.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "FakeServer.h"
#include "ZvuRun.h"
#include "digest/MD5.h"
#include "protocol/UpdateProtocol.h"
#include "support/ChildProcess.h"
#include "support/HeldPort.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/WireNameCases.h"
#include "support/ZvudLog.h"
#include "support/ZvudProcess.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using test::RunZvu;
using test::TZvuRun;
using testing::HasSubstr;
using testing::Not;

// A file that cannot be opened gives an empty string, as an empty file does, so where that matters
// the tests also check fs::exists or the printed report.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The report's lines that start with `word`, sorted.
std::vector<std::string> LinesStarting(const std::string& text, const std::string& word) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    // Without a further newline find gives npos, the largest size_t, so min ends the last line at
    // the end of the text; start then passes the size and the loop stops.
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    // The added space makes `word` match as a whole first word; the summary line, which begins
    // with "sync:" or "verify:", is never taken for one of the per-file lines.
    if (line.starts_with(word + " ")) lines.push_back(line);
    start = end + 1;
  }
  // Callers compare with ElementsAre, so their expected lines must stand in byte order: ASCII
  // names come before names that begin with a Chinese character.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The release of these tests, and zvud publishing it on a port the system chose.
class ZvuAgainstZvud : public testing::Test {
 protected:
  // The tests below rely on these exact sizes: 8, 10, 5242880, 6 and 0 bytes, five entries in all.
  // The files are written before zvud starts, so its first list already holds them.
  void SetUp() override {
    Tmp.Write("release/readme.txt", "read me\n");
    Tmp.Write("release/app/config.ini", "[app]\nx=1\n");
    Tmp.Write("release/app/plugins/report.dat", std::string(5 << 20, 'r'));
    Tmp.Write("release/程序/说明.txt", "说明");
    Tmp.Write("release/empty.txt", "");
    Zvud.emplace(test::ZvudArgv({"--release-dir", Tmp / "release", "--port", "0", "--upgrade-type",
                                 "1", "--app-version", "1.2.3.4"}));
    // Port 0 above lets the system choose, so the number has to be learned from zvud itself. The
    // fatal ASSERT keeps the test body from running against port 0 and shows what zvud printed.
    Port = test::NextPublishedPort(*Zvud, 10s);
    ASSERT_NE(Port, 0) << Zvud->Output();
  }

  // Puts the command and the server's address before the given arguments, so a test passes just
  // what follows the address.
  TZvuRun Zvu(const std::string& command, std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {command, "127.0.0.1:" + std::to_string(Port)});
    return RunZvu(arguments);
  }

  // Members are destroyed in reverse order, so Zvud goes before the folder it publishes from. It
  // is optional because it can start only once SetUp has filled that folder.
  test::TTempFolder Tmp;
  uint16_t Port = 0;
  std::optional<test::TChildProcess> Zvud;
};

TEST_F(ZvuAgainstZvud, ListShowsTheHeaderAndATableOrTheBytesAsReceived) {
  const TZvuRun table = Zvu("list", {"--timeout-ms", "5000"});
  EXPECT_EQ(table.ExitCode, 0) << table.Err;
  EXPECT_THAT(table.Out, testing::StartsWith("upgrade method: 1 (version control mode)\n"
                                             "version: 1.2.3.4\n"
                                             "entries: 5\n"));
  // The spaces are part of the check: the size is right-aligned in 11 columns and the last number
  // in 8, so 8 has ten spaces before it and 5242880 has four.
  EXPECT_THAT(table.Out,
              HasSubstr("          8  " + MD5Text("read me\n") + "      32  readme.txt\n"));
  EXPECT_THAT(table.Out, HasSubstr("    5242880  "));
  EXPECT_THAT(table.Out, HasSubstr("      32  app/plugins/report.dat\n"));
  EXPECT_THAT(table.Out, HasSubstr("      32  程序/说明.txt\n"));

  const TZvuRun raw = Zvu("list", {"--raw"});
  EXPECT_EQ(raw.ExitCode, 0) << raw.Err;
  // The test client asks the same zvud for the list, so --raw must pass the body on byte for byte,
  // with no header or conversion added.
  EXPECT_EQ(raw.Out, test::TTestClient(Port).Ask(test::ListRequest()).Body);
  // On the wire the name has two bytes for each Chinese character and a backslash between levels,
  // unlike the table's UTF-8 and slash. The 6 is the size of the content, which stays UTF-8: two
  // characters of three bytes.
  EXPECT_THAT(raw.Out, HasSubstr("\xB3\xCC\xD0\xF2\\\xCB\xB5\xC3\xF7.txt|6|"));
}

TEST_F(ZvuAgainstZvud, GetWritesOneFileOrShowsTheServersText) {
  Tmp.MakeFolder("out");
  // Either separator must reach the same file, since the name is brought to the wire's form before
  // it is asked for.
  for (const std::string name : {"程序\\说明.txt", "程序/说明.txt"}) {
    const TZvuRun run = Zvu("get", {name, "-o", Tmp / "out/copy.txt"});
    EXPECT_EQ(run.ExitCode, 0) << name << run.Err;
    EXPECT_EQ(ReadFile(Tmp / "out/copy.txt"), "说明");
  }
  // When -o names an existing folder, the file goes into it under the last level of its name, here
  // config.ini without app.
  const TZvuRun intoFolder = Zvu("get", {"app\\config.ini", "-o", Tmp / "out"});
  EXPECT_EQ(intoFolder.ExitCode, 0) << intoFolder.Err;
  EXPECT_EQ(ReadFile(Tmp / "out/config.ini"), "[app]\nx=1\n");
  // get repeats the name as it was typed, backslash included, whereas sync reports names with
  // slashes. The 10 bytes are 6 for "[app]\n" and 4 for "x=1\n".
  EXPECT_EQ(intoFolder.Out,
            "fetched app\\config.ini (10 bytes) to " + Tmp / "out/config.ini" + "\n");

  const TZvuRun toStdout = Zvu("get", {"readme.txt", "-o", "-"});
  EXPECT_EQ(toStdout.ExitCode, 0) << toStdout.Err;
  // With "-o -" standard output carries the content alone; an exact match here, and the exact size
  // of the big file below, would fail if a report or progress line were mixed in.
  EXPECT_EQ(toStdout.Out, "read me\n");
  const TZvuRun big = Zvu("get", {"app/plugins/report.dat", "-o", "-"});
  EXPECT_EQ(big.Out.size(), size_t{5} << 20);
  EXPECT_THAT(big.Err, HasSubstr("progress: 100% of 5.0 MiB\n"));

  // The request is typed with a slash, but the server's text names the file with a backslash, and
  // zvu shows that text in UTF-8. A file the server does not have ends with 1 and leaves no output
  // file behind.
  const TZvuRun missing = Zvu("get", {"app/说明.txt", "-o", Tmp / "out/missing.txt"});
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_EQ(missing.Err, "zvu: app\\说明.txt文件不存在!\n");
  EXPECT_FALSE(fs::exists(Tmp / "out/missing.txt"));

  // The emoji cannot be written in the encoding that names have on the wire, so this ends with 2,
  // not with the 1 of a missing file.
  const TZvuRun noSpelling = Zvu("get", {"😀.txt", "-o", "-"});
  EXPECT_EQ(noSpelling.ExitCode, 2);
  EXPECT_THAT(noSpelling.Err, HasSubstr("zvu: "));
}

// The steps build on each other in one folder: a full fetch, local changes, a dry run, a repair
// without --delete, then one with it. Moving a step changes the counts that later ones expect.
TEST_F(ZvuAgainstZvud, SyncFetchesOnlyWhatDiffersAndVerifyThenFindsNothing) {
  const std::string copy = Tmp / "copy";
  const TZvuRun first = Zvu("sync", {copy});
  EXPECT_EQ(first.ExitCode, 0) << first.Err;
  EXPECT_EQ(LinesStarting(first.Out, "fetched").size(), 5u) << first.Out;
  // The sizes add up to 8 + 10 + 5242880 + 6 + 0 = 5242904 bytes, which rounds to 5.0 MiB.
  EXPECT_THAT(first.Out, HasSubstr("sync: 5 fetched (5.0 MiB), 0 up to date, 0 deleted"));
  EXPECT_THAT(first.Err, HasSubstr("progress: 100% of 5.0 MiB\n"));
  for (const char* file :
       {"readme.txt", "app/config.ini", "app/plugins/report.dat", "程序/说明.txt", "empty.txt"}) {
    // For empty.txt this comparison would also hold if the copy were missing; the five fetched
    // lines above and the "5 same" below cover that case.
    EXPECT_EQ(ReadFile(Tmp / ("copy/" + std::string(file))),
              ReadFile(Tmp / ("release/" + std::string(file))))
        << file;
  }
  const std::string allSame = "verify: 5 same, 0 missing, 0 differ, 0 skipped, 0 refused\n";
  EXPECT_EQ(Zvu("verify", {copy}).Out, allSame);

  // Both versions have 10 bytes, so a comparison by size alone would miss the change; only the
  // digest shows it.
  Tmp.Write("copy/app/config.ini", "[app]\nx=2\n");  // changed, same size
  Tmp.Write("copy/extra.txt", "not in the list");
  fs::remove(Tmp / "copy/程序/说明.txt");
  struct stat untouched {};
  // Taken before the next syncs, to prove later that the unchanged big file was left alone.
  stat((Tmp / "copy/app/plugins/report.dat").c_str(), &untouched);

  // Two files to fetch and one to delete are announced, but the copy must stay as it is: the
  // verify that follows still finds all three differences.
  const TZvuRun dryRun = Zvu("sync", {copy, "--dry-run", "--delete"});
  EXPECT_EQ(dryRun.ExitCode, 0) << dryRun.Err;
  EXPECT_THAT(
      LinesStarting(dryRun.Out, "would"),
      testing::ElementsAre("would delete extra.txt", "would fetch app/config.ini (10 bytes)",
                           "would fetch 程序/说明.txt (6 bytes)"));
  EXPECT_TRUE(fs::exists(Tmp / "copy/extra.txt"));
  const TZvuRun differs = Zvu("verify", {copy, "--extra"});
  EXPECT_EQ(differs.ExitCode, 1);
  // The whole output is compared unsorted here, so the order counts too: differences first, then
  // the extra file, then the totals. Of the five files one was changed and one removed, which
  // leaves 3 same.
  EXPECT_EQ(differs.Out,
            "differs app/config.ini\nmissing 程序/说明.txt\nextra extra.txt\n"
            "verify: 3 same, 1 missing, 1 differ, 0 skipped, 0 refused, 1 extra\n");

  const TZvuRun second = Zvu("sync", {copy});
  EXPECT_EQ(second.ExitCode, 0) << second.Err;
  EXPECT_THAT(
      LinesStarting(second.Out, "fetched"),
      testing::ElementsAre("fetched app/config.ini (10 bytes)", "fetched 程序/说明.txt (6 bytes)"));
  // 10 bytes for config.ini and 6 for 说明.txt make the 16 B; the other three files are up to date.
  EXPECT_THAT(second.Out, HasSubstr("2 fetched (16 B), 3 up to date, 0 deleted"));
  EXPECT_EQ(ReadFile(Tmp / "copy/app/config.ini"), "[app]\nx=1\n");
  EXPECT_TRUE(fs::exists(Tmp / "copy/extra.txt"));
  struct stat after {};
  stat((Tmp / "copy/app/plugins/report.dat").c_str(), &after);
  // The same inode means the file was not replaced by a new one, and the same modification time
  // that it was not rewritten in place.
  EXPECT_EQ(after.st_ino, untouched.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, untouched.st_mtim.tv_nsec);
  // extra.txt is still there, but without --extra verify neither reports it nor lets it change the
  // exit code.
  const TZvuRun clean = Zvu("verify", {copy});
  EXPECT_EQ(clean.ExitCode, 0);
  EXPECT_EQ(clean.Out, allSame);

  Tmp.Write("copy/stale/old.txt", "gone with its folder");
  const TZvuRun withDelete = Zvu("sync", {copy, "--delete"});
  EXPECT_EQ(withDelete.ExitCode, 0) << withDelete.Err;
  // The folder is reported with a trailing slash as well as the file in it. Sorting puts "stale/"
  // first, so this says nothing of the order in which they were deleted.
  EXPECT_THAT(LinesStarting(withDelete.Out, "deleted"),
              testing::ElementsAre("deleted extra.txt", "deleted stale/", "deleted stale/old.txt"));
  EXPECT_FALSE(fs::exists(Tmp / "copy/stale"));
  EXPECT_EQ(Zvu("verify", {copy, "--extra"}).ExitCode, 0);
}

TEST(Zvu, SyncRefusesPathsThatLeadOutsideTheFolder) {
  test::TTempFolder tmp;
  // The absolute path points into the test's own temporary folder, so a file written there would
  // be found by the check below; the backslashes give it the form names have on the wire.
  std::string absolute = tmp / "abs.txt";
  std::replace(absolute.begin(), absolute.end(), '/', '\\');
  const std::string content = "bad";
  const std::string digest = MD5Text(content);
  std::string list = "0,1.0.0.0\r\n";
  std::map<std::string, std::string> files;
  for (const std::string& name :
       {std::string("..\\evil.txt"), absolute, std::string("C:\\drive.txt"),
        std::string("sub\\..\\..\\up.txt"), std::string("ok.txt")}) {
    list += name + "|3|" + digest + "|32\r\n";
    files[name] = content;
  }
  list += "linkdir|0||1040\r\n";
  test::TFakeServer server(test::ReleaseScript(list, files));

  const TZvuRun run = RunZvu({"sync", server.Address(), tmp / "copy"});
  // Refused entries make the exit code 1 even though ok.txt was fetched; they do not stop the rest
  // of the run.
  EXPECT_EQ(run.ExitCode, 1) << run.Err;
  EXPECT_THAT(
      LinesStarting(run.Out, "refused"),
      testing::ElementsAre(
          "refused ../evil.txt: it would lead outside the folder (a \"..\" level)",
          "refused " + tmp / "abs.txt" + ": it would lead outside the folder (an absolute path)",
          "refused C:/drive.txt: it would lead outside the folder (a drive letter)",
          "refused sub/../../up.txt: it would lead outside the folder (a \"..\" level)"));
  EXPECT_THAT(run.Out, HasSubstr("fetched ok.txt (3 bytes)\n"));
  EXPECT_THAT(run.Out, HasSubstr("skipped linkdir: a folder or a link to one\n"));
  EXPECT_THAT(run.Out, HasSubstr("sync: 1 fetched (3 B), 0 up to date, 0 deleted, 1 skipped, "
                                 "4 refused, 0 failed\n"));
  EXPECT_FALSE(fs::exists(tmp / "evil.txt"));
  EXPECT_FALSE(fs::exists(tmp / "abs.txt"));
  EXPECT_FALSE(fs::exists(tmp / "up.txt"));
  EXPECT_EQ(ReadFile(tmp / "copy/ok.txt"), "bad");
  // The list and the file came over a single connection. This is checked before verify runs, since
  // that is a second process with a connection of its own.
  EXPECT_EQ(server.Connections(), 1);

  const TZvuRun verify = RunZvu({"verify", server.Address(), tmp / "copy"});
  EXPECT_EQ(verify.ExitCode, 1);
  EXPECT_EQ(LinesStarting(verify.Out, "refused").size(), 4u);
}

// Each name of the table that a list line can carry: the accepted ones are
// written at their levels inside the folder, the refused ones are reported with
// the table's reason, and nothing at all is written outside the folder.
TEST(Zvu, SyncFollowsTheWireNameTable) {
  test::TTempFolder tmp;
  std::string list = "0,1.0.0.0\r\n";
  std::map<std::string, std::string> files;
  size_t refused = 0;
  for (const test::TWireNameCase& c : test::WireNameCases()) {
    // A list line cannot hold these: the list itself would not parse.
    if (c.Name.empty() || c.Name.find_first_of("\r\n|") != std::string::npos ||
        c.Name == "\xFF\xFF") {
      continue;
    }
    // Each content holds its own name, so a file written under another entry's name is noticed
    // when it is read back.
    const std::string content = "content of " + c.Name;
    list += c.Name + "|" + std::to_string(content.size()) + "|" + MD5Text(content) + "|32\r\n";
    files[c.Name] = content;
    refused += c.Refusal.empty() ? 0 : 1;
  }
  test::TFakeServer server(test::ReleaseScript(list, files));
  const fs::path copy = tmp.MakeFolder("copy");

  const TZvuRun run = RunZvu({"sync", server.Address(), copy});
  EXPECT_EQ(run.ExitCode, 1) << run.Err;
  // The reason checked in the loop below may be shared by several names and would be found if just
  // one of them were refused; the exact count makes sure that none is left out.
  EXPECT_EQ(LinesStarting(run.Out, "refused").size(), refused) << run.Out;
  for (const test::TWireNameCase& c : test::WireNameCases()) {
    if (!files.contains(c.Name)) continue;
    if (c.Refusal.empty()) {
      // The expected path is built from the table's levels, not by splitting the name here, so the
      // test does not repeat the rule it checks.
      fs::path local = copy;
      for (const std::string& level : c.Levels) local /= level;
      EXPECT_EQ(ReadFile(local), "content of " + c.Name) << c.Name;
    } else {
      EXPECT_THAT(run.Out, HasSubstr(": it would lead outside the folder (" + c.Refusal + ")\n"))
          << c.Name;
    }
  }
  // Walks the whole temporary folder, not just copy. The added "/" keeps a sibling whose name
  // merely begins with "copy" from passing as inside.
  for (const auto& entry : fs::recursive_directory_iterator(tmp.Path())) {
    const std::string path = entry.path().string();
    EXPECT_TRUE(path == copy.string() || path.starts_with(copy.string() + "/")) << path;
  }
}

TEST(Zvu, SyncReportsFilesThatCannotBeFetchedAndGoesOn) {
  test::TTempFolder tmp;
  const std::string good = "good";
  std::string list = "0,1.0.0.0\r\n";
  list += "gone.txt|4|" + MD5Text(good) + "|32\r\n";     // the server says no such file
  // "else" has 4 bytes like "good", so the size agrees and only the digest can give the file away.
  list += "wrong.txt|4|" + MD5Text("else") + "|32\r\n";  // content does not match
  list += "short.txt|9|" + MD5Text(good) + "|32\r\n";    // size does not match
  list += "big.bin|-2|" + MD5Text(good) + "|32\r\n";     // 2 GiB or more
  list += "link\\x.txt|4|" + MD5Text(good) + "|32\r\n";  // a local link in the way
  list += "ok.txt|4|" + MD5Text(good) + "|32\r\n";
  // gone.txt is listed but has no content here, which brings the server's "no such file" text.
  // big.bin has none either: its failure is expected to come from the size in the list.
  test::TFakeServer server(test::ReleaseScript(
      list, {{"wrong.txt", good}, {"short.txt", good}, {"link\\x.txt", good}, {"ok.txt", good}}));
  tmp.MakeFolder("outside");
  tmp.MakeFolder("copy");
  // The link leads to a real folder, so following it would succeed and put x.txt into outside,
  // which must still be empty at the end.
  fs::create_directory_symlink(tmp / "outside", tmp / "copy/link");

  const TZvuRun run = RunZvu({"sync", server.Address(), tmp / "copy"});
  EXPECT_EQ(run.ExitCode, 1) << run.Err;
  EXPECT_THAT(LinesStarting(run.Out, "failed"),
              testing::ElementsAre(
                  "failed big.bin: 2 GiB or more; the server does not send such files",
                  "failed gone.txt: the server says: gone.txt文件不存在!",
                  "failed link/x.txt: " + tmp / "copy/link" + " is in the way: it is not a folder",
                  "failed short.txt: the server sent 4 bytes, the list says 9",
                  "failed wrong.txt: the content that came does not match the list's digest"));
  EXPECT_THAT(run.Out, HasSubstr("fetched ok.txt (4 bytes)\n"));
  EXPECT_TRUE(fs::is_empty(tmp / "outside"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp / "copy")) {
    left.push_back(entry.path().filename().string());
  }
  // directory_iterator gives entries in no fixed order.
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, testing::ElementsAre("link", "ok.txt"));  // no temporary file stays
}

TEST(Zvu, MisbehavingServersExitTwoWithinTheTimeout) {
  struct Case {
    const char* What;
    test::TFakeServer::TScript Script;
    std::string Message;
  };
  // Makes a script that answers one request with `bytes`. With thenClose false the connection is
  // held open, so the client has to reach its own timeout instead of seeing the close. The
  // captures are copies because the script runs after this call has returned.
  const auto answering = [](std::string bytes, bool thenClose) {
    return [bytes, thenClose](test::TFakeConnection& connection) {
      if (connection.ReadRequest()) connection.Send(bytes);
      if (!thenClose) connection.Linger();
    };
  };
  const auto endless = [](test::TFakeConnection& connection) {
    if (!connection.ReadRequest()) return;
    // A reply is a code byte and a four-byte length, high byte first: 7F FF FF FF is 2147483647.
    // The s suffix keeps the leading zero byte, at which a plain C string would end.
    connection.Send("\x00\x7F\xFF\xFF\xFF"s);
    const std::string line = "a.txt|3|900150983cd24fb0d6963f7d28e17f72|32\r\n";
    // Goes on until Send fails, so the script ends once the client has gone away.
    while (connection.Send(line)) {
    }
  };
  const Case cases[] = {
      {"bad reply code", answering("\x05\0\0\0\0"s, false), "unknown reply code 5"},
      {"short body", answering("\x00\0\0\0\x64"s + "0,1.0.0.0\r\n", true),
       "closed the connection after 11 of the 100 bytes announced for the file list"},
      {"stalled body", answering("\x00\0\0\0\x64"s + "0,1.0.0.0\r\n", false),
       "within 300 ms after 11 of the 100 bytes announced for the file list"},
      {"endless list", endless, "announced a file list of 2147483647 bytes"},
      {"silence", answering("", false), "within 300 ms to the request for the file list"},
      {"bad list line", answering(test::ReplyBytes(rspFileList, "0,1\r\na.txt|3\r\n"), false),
       "line 2 of the file list does not parse"},
  };
  for (const char* command : {"list", "sync", "verify"}) {
    for (const Case& c : cases) {
      test::TTempFolder tmp;
      test::TFakeServer server(c.Script);
      std::vector<std::string> arguments{command, server.Address(), "--timeout-ms", "300"};
      if (std::string(command) != "list") arguments.push_back(tmp / "copy");
      // The 10 s are far above the 300 ms timeout. A zvu that ignored its timeout would be killed
      // and have no exit code, which does not equal 2.
      const TZvuRun run = RunZvu(arguments, 10s);
      EXPECT_EQ(run.ExitCode, 2) << command << " " << c.What << ": " << run.Err;
      EXPECT_THAT(run.Err, HasSubstr(c.Message)) << command << " " << c.What;
      EXPECT_THAT(run.Err, testing::StartsWith("zvu: ")) << command << " " << c.What;
      // For sync this means that the target folder is not created until a usable list has arrived.
      EXPECT_FALSE(fs::exists(tmp / "copy")) << command << " " << c.What;
    }
  }
}

TEST(Zvu, UsageAndConnectionErrorsExitTwo) {
  test::TTempFolder tmp;
  // Holding the port for the whole test keeps another process from listening on it, so connecting
  // is refused each time.
  const test::THeldPort closedPort(test::TPortHold::Refusing);
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort.Port());
  // The cases before those with `closed` are wrong on the command line itself: no command, an
  // unknown one, a missing argument, a bad port, a zero timeout or an unknown option.
  const std::vector<std::string> cases[] = {
      {},
      {"fetch", "127.0.0.1"},
      {"list"},
      {"list", "127.0.0.1:0"},
      {"list", "127.0.0.1:x"},
      {"get", "127.0.0.1"},
      {"sync", "127.0.0.1"},
      {"list", "127.0.0.1", "--timeout-ms", "0"},
      {"verify", "127.0.0.1", tmp / "copy", "--unknown"},
      {"list", closed},
      {"get", closed, "a.txt", "-o", "-"},
      {"sync", closed, tmp / "copy"},
  };
  for (const auto& arguments : cases) {
    const TZvuRun run = RunZvu(arguments, 10s);
    EXPECT_EQ(run.ExitCode, 2) << testing::PrintToString(arguments) << run.Err;
    EXPECT_THAT(run.Err, Not(testing::IsEmpty()));
  }
  EXPECT_THAT(RunZvu({"list", closed}).Err,
              HasSubstr("zvu: cannot connect to " + closed + ": Connection refused"));
  // Neither the sync that could not connect nor the verify with a wrong option may leave a folder
  // behind.
  EXPECT_FALSE(fs::exists(tmp / "copy"));
  // Help that was asked for is a success and goes to standard output, unlike the errors above,
  // which must print something on standard error.
  const TZvuRun help = RunZvu({"--help"});
  EXPECT_EQ(help.ExitCode, 0);
  EXPECT_THAT(help.Out, HasSubstr("sync"));
}

}  // namespace
}  // namespace zv

// What an administrator sees of a running zvud besides its log: the metrics
// endpoint as a scraper or curl reads it, and the access log as logrotate
// handles it. A real process, real ports, real files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/ProgramVersion.h"
#include "support/ChildProcess.h"
#include "support/HeldPort.h"
#include "support/HttpClient.h"
#include "support/MetricsScrape.h"
#include "support/SmallFileSystem.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/Wait.h"
#include "support/ZvudLog.h"
#include "support/ZvudProcess.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using test::TChildProcess;
using testing::HasSubstr;

// Bytes of a reply ahead of its body. The access log counts them with the body, so the three bytes
// of a.txt are logged as 5 + 3 = 8.
constexpr size_t kHeader = 5;

using test::StartZvud;

std::map<std::string, std::string> Scrape(uint16_t port) { return test::ScrapeMetrics(port); }

// Reads the whole file afresh at each call. A file that does not exist yet gives no lines instead
// of an error, so the waits below can poll before zvud has written anything. A last line without
// its newline counts as a line too.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// zvud on `tmp`'s release folder, with its metrics endpoint on the loopback.
struct TObservedZvud {
  // Both ports are read from the child's output, so Zvud has to be initialized first. The checks
  // are EXPECT because ASSERT returns from its function, which a constructor does not allow; the
  // tests therefore assert the metrics port once more before they use it.
  explicit TObservedZvud(const test::TTempFolder& tmp)
      : Zvud(StartZvud(
            {"--release-dir", tmp / "release", "--port", "0", "--metrics", "127.0.0.1:0"})),
        Port(test::NextPublishedPort(Zvud, 15s)),
        Metrics(test::MetricsPort(Zvud, 15s)) {
    EXPECT_NE(Port, 0) << Zvud.Output();
    EXPECT_NE(Metrics, 0) << Zvud.Output();
  }
  // The order of these fields is relied on twice: members are initialized in this order whatever
  // the initializer list says, and the tests unpack the struct by position as zvud, port and
  // metrics.
  TChildProcess Zvud;
  uint16_t Port = 0;
  uint16_t Metrics = 0;
};

// Takes a scrape before and one after three requests on a single connection: the list, a file that
// exists and one that does not. The second scrape is checked against exactly these requests.
TEST(ZvudMetrics, TheCountersMoveWithTheRequestsOfAClient) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  tmp.Write("release/b/c.txt", "");
  TChildProcess zvud =
      StartZvud({"--release-dir", tmp / "release", "--port", "0", "--metrics", "127.0.0.1:0"});
  const uint16_t port = test::NextPublishedPort(zvud, 15s);
  const uint16_t metrics = test::MetricsPort(zvud, 15s);
  ASSERT_NE(port, 0) << zvud.Output();
  ASSERT_NE(metrics, 0) << zvud.Output();

  const std::map<std::string, std::string> before = Scrape(metrics);
  // The full set of sample names, labels included, so a metric that is added, dropped or
  // relabelled must be changed here too. The version label comes from ProgramVersion() in the test
  // program, which must therefore agree with the version of the zvud it starts.
  const std::vector<std::string> names{
      "zvud_build_info{version=\"" + ProgramVersion() + "\"}",
      "process_start_time_seconds",
      "process_cpu_seconds_total",
      "process_resident_memory_bytes",
      "process_open_fds",
      "process_max_fds",
      "zvud_release_bytes",
      "zvud_file_list_build_failures_total",
      "zvud_folder_changes_pending",
      "zvud_folder_missing{release=\"current\"}",
      "zvud_folder_missing{release=\"candidate\"}",
      "zvud_rollout_candidate",
      "zvud_connections",
      "zvud_connections_accepted_total",
      "zvud_requests_total{command=\"list\",code=\"0\"}",
      "zvud_requests_total{command=\"list\",code=\"1\"}",
      "zvud_requests_total{command=\"list\",code=\"2\"}",
      "zvud_requests_total{command=\"file\",code=\"0\"}",
      "zvud_requests_total{command=\"file\",code=\"1\"}",
      "zvud_requests_total{command=\"file\",code=\"2\"}",
      "zvud_sent_bytes_total",
      "zvud_file_list_entries",
      "zvud_file_list_bytes",
      "zvud_file_list_builds_total",
      "zvud_file_list_build_seconds",
      "zvud_file_list_published_timestamp_seconds",
      "zvud_watch_active",
      "zvud_clients_current_list",
      "zvud_rollout_share_percent",
      "zvud_clients_newest_list{release=\"current\"}",
      "zvud_clients_newest_list{release=\"candidate\"}",
      "zvud_list_replies_total{release=\"current\"}",
      "zvud_list_replies_total{release=\"candidate\"}",
      "zvud_budget_bytes_per_second{budget=\"server\"}",
      "zvud_budget_bytes_per_second{budget=\"connection\"}",
      "zvud_max_transfers",
      "zvud_transfers_active",
      "zvud_transfers_waiting",
      "zvud_longest_wait_seconds",
      "zvud_metrics_connections_refused_total{reason=\"slots\"}",
      "zvud_metrics_connections_refused_total{reason=\"address\"}",
      "zvud_metrics_connections_evicted_total{reason=\"slots\"}",
      "zvud_metrics_connections_evicted_total{reason=\"address\"}",
  };
  // The map is sorted by name and the list above is not, so the comparison ignores order. It fails
  // for a name missing from the scrape as well as for one the list does not have.
  std::vector<std::string> scraped;
  for (const auto& [name, value] : before) scraped.push_back(name);
  EXPECT_THAT(scraped, testing::UnorderedElementsAreArray(names));
  // The start values: two files are listed and no client has come to the update port. The scrape
  // that reads them is itself a connection, but to the other port, and is not counted.
  EXPECT_EQ(before.at("zvud_connections_accepted_total"), "0");
  EXPECT_EQ(before.at("zvud_file_list_entries"), "2");
  EXPECT_EQ(before.at("zvud_clients_current_list"), "0");

  test::TTestClient client(port);
  const std::string list = client.Ask(test::ListRequest()).Body;
  ASSERT_EQ(client.Ask(test::FileRequest("a.txt")), (test::TReply{1, "abc"}));
  ASSERT_EQ(client.Ask(test::FileRequest("gone.txt")).Code, 2);
  // A client can hold its reply before the counter has moved, so the test waits for the count of
  // the last request before it compares the others.
  const auto counted = [&] {
    return Scrape(metrics).at("zvud_requests_total{command=\"file\",code=\"2\"}") == "1";
  };
  ASSERT_TRUE(test::WaitFor(counted, 15s));
  const std::map<std::string, std::string> after = Scrape(metrics);
  // The client object is still alive, so its connection is still open. Several scrapes have been
  // made by now, and the accepted total of 1 shows that they stay out of it.
  EXPECT_EQ(after.at("zvud_connections"), "1");
  EXPECT_EQ(after.at("zvud_connections_accepted_total"), "1");
  EXPECT_EQ(after.at("zvud_requests_total{command=\"list\",code=\"0\"}"), "1");
  EXPECT_EQ(after.at("zvud_requests_total{command=\"file\",code=\"1\"}"), "1");
  EXPECT_EQ(after.at("zvud_requests_total{command=\"file\",code=\"0\"}"), "0");
  // The list's size is that of the body alone, without the five header bytes.
  EXPECT_EQ(after.at("zvud_file_list_bytes"), std::to_string(list.size()));
  EXPECT_EQ(after.at("zvud_file_list_builds_total"), "1");
  EXPECT_EQ(after.at("zvud_watch_active"), "1");
  EXPECT_EQ(after.at("zvud_clients_current_list"), "1");
  EXPECT_EQ(after.at("zvud_list_replies_total{release=\"current\"}"), "1");
  // 1.7e9 seconds after the Unix epoch falls in November 2023, so a zero or a time counted from
  // the machine's start would fail here.
  EXPECT_GT(std::stod(after.at("zvud_file_list_published_timestamp_seconds")), 1.7e9);
  const uint64_t sent = std::stoull(after.at("zvud_sent_bytes_total"));
  // Three replies give 3 * 5 = 15 header bytes, to which come the list and the 3 bytes of "abc".
  // The comparison is strict because the refusal of gone.txt has a body as well.
  EXPECT_GT(sent, 3 * kHeader + list.size() + 3);  // and the error's text
  // An unknown path is told apart from a known path asked with a method the endpoint does not
  // take: 404 for the first, 405 for the second.
  EXPECT_EQ(test::HttpExchange(metrics, test::HttpGet("/index.html")).Status, 404);
  EXPECT_EQ(test::HttpExchange(metrics, test::HttpGet("/metrics", "DELETE")).Status, 405);
}

// A release folder removed while zvud runs: the metric and the status say so,
// the clients keep the last list, and the folder's return publishes again.
TEST(ZvudMetrics, AMissingReleaseFolderIsShownAndPublishesNothing) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  TObservedZvud observed(tmp);
  // Bound by reference, so the names stand for the fields of `observed`, which goes on owning the
  // child process.
  auto& [zvud, port, metrics] = observed;
  ASSERT_NE(metrics, 0);
  const std::string missing = "zvud_folder_missing{release=\"current\"}";
  EXPECT_EQ(Scrape(metrics).at(missing), "0");

  std::filesystem::remove_all(tmp / "release");
  // The watch needs time to notice the removal, so the metric is polled. The checks after it rely
  // on this wait: only then do one entry and a.txt in the list prove that the old list outlived
  // its folder.
  ASSERT_TRUE(test::WaitFor([&] { return Scrape(metrics).at(missing) == "1"; }, 15s))
      << zvud.Output();
  EXPECT_EQ(Scrape(metrics).at("zvud_file_list_entries"), "1");
  // A new connection, so the kept list is shown to reach clients that arrive after the folder has
  // gone.
  EXPECT_THAT(test::TTestClient(port).Ask(test::ListRequest()).Body, HasSubstr("a.txt|3|"));
  const test::THttpReply status = test::HttpExchange(metrics, test::HttpGet("/status.json"));
  EXPECT_THAT(status.Body, HasSubstr("\"folder_missing\":true"));
  // The Chinese text says that the software release folder does not exist.
  EXPECT_THAT(status.Body, HasSubstr("软件发布目录不存在"));

  // Writing the file brings the folder back, now with b.txt alone. The wait is for b.txt in the
  // served list and not for the metric, since only the list shows that the returned folder was
  // read and published.
  tmp.Write("release/b.txt", "b");
  const auto listed = [&] {
    return test::TTestClient(port).Ask(test::ListRequest()).Body.find("b.txt|1|") !=
           std::string::npos;
  };
  ASSERT_TRUE(test::WaitFor(listed, 15s)) << zvud.Output();
  EXPECT_EQ(Scrape(metrics).at(missing), "0");
}

// Loads the metrics endpoint in two ways, with one oversized request head and with many unfinished
// ones, and fetches files from the update port meanwhile.
TEST(ZvudMetrics, PeersThatHoldTheEndpointLeaveTheUpdatePortAlone) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  TObservedZvud observed(tmp);
  auto& [zvud, port, metrics] = observed;
  ASSERT_NE(metrics, 0);

  // A head far past the limit, then more slow heads than the endpoint serves at once.
  test::TTestClient huge(metrics);
  std::string received;
  huge.Send("GET /metrics HTTP/1.1\r\nX: " + std::string(size_t{512} << 10, 'a'));
  EXPECT_TRUE(huge.ClosedByServer(15s, &received));
  EXPECT_THAT(received, testing::StartsWith("HTTP/1.1 431 "));
  // Holding the clients here keeps their connections open during the fetches below. None of them
  // sends the blank line that ends a request head, so each request stays incomplete.
  std::vector<std::unique_ptr<test::TTestClient>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<test::TTestClient>(metrics));
    slow.back()->Send("GET /metrics HTTP/1.1\r\nHost: x\r\n");
  }

  // Each round opens a new connection, so accepting clients is tested along with answering them.
  for (int i = 0; i < 20; ++i) {
    test::TTestClient client(port);
    EXPECT_EQ(client.Ask(test::FileRequest("a.txt")), (test::TReply{1, "abc"}));
  }
  // Once the slow peers go, a scrape is answered again.
  slow.clear();
  // Repeated until it succeeds, because zvud may take a moment to notice that the slow peers have
  // closed.
  EXPECT_TRUE(test::WaitFor(
      [&] { return test::HttpExchange(metrics, test::HttpGet("/metrics")).Status == 200; }, 15s));
}

TEST(ZvudMetrics, AMetricsAddressThatCannotBeHadEndsZvud) {
  test::TTempFolder tmp;
  tmp.MakeFolder("release");
  // Keeps the port in use while zvud tries to listen on it, so it has to live until the child has
  // ended.
  const test::THeldPort busy(test::TPortHold::Busy);
  TChildProcess zvud = StartZvud({"--release-dir", tmp / "release", "--port", "0", "--metrics",
                                  "127.0.0.1:" + std::to_string(busy.Port())});
  // Exit code 1 marks a start that failed; a usage error has code 2, as the options tests show.
  EXPECT_EQ(zvud.Wait(15s), 1) << zvud.Output();
  EXPECT_THAT(zvud.Output(),
              HasSubstr("ERROR the metrics endpoint cannot listen on 127.0.0.1 port " +
                        std::to_string(busy.Port())));
}

// One line: time, client, connection, request, code, bytes, milliseconds, whole
// or cut, release.
const std::regex kLine(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d 127\.0\.0\.1 (\d+) (.+) ([0-2]) (\d+) \d+\.\d{3} (whole|cut) current \d+\.\d{3})");

// The five groups that kLine captures, in its order. The time, the client's address, the release
// and the decimal numbers are checked by the pattern but not kept.
struct TLine {
  std::string Connection, Request, Code, Bytes, End;
};

// The whole line must fit the pattern, so a line cut off or run into another one fails. After a
// failed match there are no groups to read; the failure is recorded with the line's text and empty
// fields are returned, so the caller goes on and its comparisons fail too.
TLine Parsed(const std::string& line) {
  std::smatch match;
  EXPECT_TRUE(std::regex_match(line, match, kLine)) << line;
  if (match.empty()) return {};
  return {match[1], match[2], match[3], match[4], match[5]};
}

TEST(ZvudAccessLog, OneLinePerReplyAndSigusr1ReopensAfterARename) {
  test::TTempFolder tmp;
  tmp.Write("release/程序/说明.txt", "说明");
  tmp.Write("release/a.txt", "abc");
  const std::string path = tmp / "logs/access.log";
  const std::string rotated = tmp / "logs/access.log.1";
  // Has to exist before the start, since zvud ends when it cannot open its access log.
  tmp.MakeFolder("logs");
  TChildProcess zvud =
      StartZvud({"--release-dir", tmp / "release", "--port", "0", "--access-log", path});
  const uint16_t port = test::NextPublishedPort(zvud, 15s);
  ASSERT_NE(port, 0) << zvud.Output();

  test::TTestClient client(port);
  const std::string list = client.Ask(test::ListRequest()).Body;
  // The request carries the name in GBK with a backslash between folder and file. The file on disk
  // was written with a UTF-8 name and a slash, so code 1 shows that zvud converts both.
  ASSERT_EQ(client.Ask(test::FileRequest("\xB3\xCC\xD0\xF2\\\xCB\xB5\xC3\xF7.txt")).Code, 1);
  // The control character is there to show that the log escapes it and keeps the record on one
  // readable line.
  const std::string missing = client.Ask(test::FileRequest("gone\x07.txt")).Body;
  // A line may be written after its reply has reached the client, hence the wait. It accepts more
  // than three lines so that the exact count below can report one too many.
  ASSERT_TRUE(test::WaitFor([&] { return Lines(path).size() >= 3; }, 15s));

  const std::vector<std::string> lines = Lines(path);
  ASSERT_EQ(lines.size(), 3u);
  const TLine listed = Parsed(lines[0]);
  const TLine fetched = Parsed(lines[1]);
  const TLine refused = Parsed(lines[2]);
  EXPECT_EQ(listed.Request, "list");
  EXPECT_EQ(listed.Code, "0");
  EXPECT_EQ(listed.Bytes, std::to_string(kHeader + list.size()));
  // The log has the name in UTF-8 and quoted, with the backslash doubled: the four backslashes of
  // this literal are two in the file.
  EXPECT_EQ(fetched.Request, "\"程序\\\\说明.txt\"");
  EXPECT_EQ(fetched.Code, "1");
  // The content is six bytes in UTF-8, so the line says 5 + 6 = 11.
  EXPECT_EQ(fetched.Bytes, std::to_string(kHeader + std::string("说明").size()));
  EXPECT_EQ(refused.Request, "\"gone\\x07.txt\"");
  EXPECT_EQ(refused.Code, "2");
  EXPECT_EQ(refused.Bytes, std::to_string(kHeader + missing.size()));
  for (const TLine& line : {listed, fetched, refused}) {
    // All three requests went over one connection and share its number.
    EXPECT_EQ(line.Connection, listed.Connection);
    EXPECT_EQ(line.End, "whole");
  }

  // logrotate's way: rename, then signal; the renamed file keeps what it has.
  std::filesystem::rename(path, rotated);
  zvud.Signal(SIGUSR1);
  // The next request must not be sent before this message, or its line could still go to the
  // renamed file and both files would differ from what is checked below.
  ASSERT_TRUE(zvud.WaitForOutput("INFO access log reopened: " + path, 15s)) << zvud.Output();
  test::TTestClient second(port);
  ASSERT_EQ(second.Ask(test::FileRequest("a.txt")), (test::TReply{1, "abc"}));
  ASSERT_TRUE(test::WaitFor([&] { return Lines(path).size() >= 1; }, 15s));
  EXPECT_EQ(Lines(rotated), lines);
  const std::vector<std::string> fresh = Lines(path);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(Parsed(fresh[0]).Request, "\"a.txt\"");
  EXPECT_NE(Parsed(fresh[0]).Connection, listed.Connection);

  // The service went on through the signal.
  EXPECT_EQ(client.Ask(test::ListRequest()).Body, list);
  zvud.Signal(SIGTERM);
  EXPECT_EQ(zvud.Wait(15s), 0) << zvud.Output();
  // The two lines are the second client's a.txt and the list just asked for by the first client,
  // whose connection was open before the signal.
  EXPECT_EQ(Lines(path).size(), 2u);  // the last reply was written before zvud ended
}

TEST(ZvudAccessLog, AReplyCutShortIsMarked) {
  test::TTempFolder tmp;
  // 64 MiB is far more than the socket buffers take, so zvud cannot have handed over the whole
  // file when the client closes.
  tmp.Write("release/big.bin", std::string(size_t{64} << 20, 'b'));
  const std::string path = tmp / "access.log";
  TChildProcess zvud =
      StartZvud({"--release-dir", tmp / "release", "--port", "0", "--access-log", path});
  const uint16_t port = test::NextPublishedPort(zvud, 15s);
  ASSERT_NE(port, 0) << zvud.Output();
  {
    test::TTestClient client(port);
    client.Send(test::FileRequest("big.bin"));
    // Reading the header first makes sure that the reply has begun before the connection is
    // closed.
    client.Read(kHeader);
  }  // closed with most of the file unread
  ASSERT_TRUE(test::WaitFor([&] { return Lines(path).size() == 1; }, 15s));
  const TLine line = Parsed(Lines(path)[0]);
  EXPECT_EQ(line.Request, "\"big.bin\"");
  EXPECT_EQ(line.End, "cut");
  // The logged count is of bytes sent and not of the file's size: it stays under 5 + 67108864.
  EXPECT_LT(std::stoull(line.Bytes), kHeader + (size_t{64} << 20));
}

TEST(ZvudAccessLog, ADashWritesToStandardError) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  TChildProcess zvud =
      StartZvud({"--release-dir", tmp / "release", "--port", "0", "--access-log", "-"});
  const uint16_t port = test::NextPublishedPort(zvud, 15s);
  ASSERT_NE(port, 0) << zvud.Output();
  test::TTestClient client(port);
  client.Ask(test::FileRequest("a.txt"));
  // Standard error also carries zvud's own messages, so the record is looked for by its middle
  // part: the name, code 1 and 5 + 3 = 8 bytes.
  const std::optional<std::string> line = zvud.NextLineWith(" \"a.txt\" 1 8 ", 15s);
  ASSERT_TRUE(line) << zvud.Output();
  // Called for its check alone: the line must have the same form as in a file.
  Parsed(*line);
  // SIGUSR1 has no file to reopen; zvud goes on.
  zvud.Signal(SIGUSR1);
  EXPECT_EQ(client.Ask(test::FileRequest("a.txt")), (test::TReply{1, "abc"}));
}

TEST(ZvudAccessLog, AFileThatCannotBeOpenedEndsZvud) {
  test::TTempFolder tmp;
  tmp.MakeFolder("release");
  TChildProcess zvud = StartZvud({"--release-dir", tmp / "release", "--port", "0", "--access-log",
                                  tmp / "missing/access.log"});
  EXPECT_EQ(zvud.Wait(15s), 1) << zvud.Output();
  EXPECT_THAT(zvud.Output(), HasSubstr("ERROR the access log cannot be opened: "));
}

// A FIFO that nobody reads, named as the access log: zvud neither waits for a
// reader at the start nor at SIGUSR1, serves, and SIGTERM ends it at once.
TEST(ZvudAccessLog, AFifoNobodyReadsHoldsNothingUp) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  const std::string path = tmp / "access.fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  TChildProcess zvud =
      StartZvud({"--release-dir", tmp / "release", "--port", "0", "--access-log", path});
  // An ordinary open of a FIFO for writing blocks until someone opens it for reading, so a
  // published port shows that the start did not wait for that.
  const uint16_t port = test::NextPublishedPort(zvud, 15s);
  ASSERT_NE(port, 0) << zvud.Output();
  test::TTestClient client(port);
  // More than a pipe holds: the lines beyond it are lost, the replies are not.
  const std::string name(4000, 'n');
  // Each line repeats the name of 4000 characters, so 40 of them come to over 160000 bytes,
  // against the 65536 a Linux pipe holds by default. No such file exists, hence code 2.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(client.Ask(test::FileRequest(name)).Code, 2);
  zvud.Signal(SIGUSR1);
  ASSERT_TRUE(zvud.WaitForOutput("INFO access log reopened: " + path, 15s)) << zvud.Output();
  EXPECT_EQ(client.Ask(test::FileRequest("a.txt")), (test::TReply{1, "abc"}));
  ASSERT_TRUE(zvud.WaitForOutput("its reader does not keep up", 15s)) << zvud.Output();
  zvud.Signal(SIGTERM);
  // One second instead of the usual 15, since lines still waiting for a reader must not delay the
  // end.
  EXPECT_EQ(zvud.Wait(1s), 0) << zvud.Output();
}

// The access log on a disk that fills: replies go on, and once space returns
// every line of the file is one whole record or the count of those lost.
TEST(ZvudAccessLog, AFullDiskCostsCountedLinesAndNoBrokenOne) {
  test::TSmallFileSystem disk(size_t{64} * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  const std::string path = disk / "access.log";
  disk.Fill(6000);  // a page left: some lines fit, then the disk is full
  TChildProcess zvud =
      StartZvud({"--release-dir", tmp / "release", "--port", "0", "--access-log", path});
  const uint16_t port = test::NextPublishedPort(zvud, 15s);
  ASSERT_NE(port, 0) << zvud.Output();
  test::TTestClient client(port);
  int asked = 0;
  // Counts each answered request in `asked`, which the sum at the end is compared with. A failed
  // ASSERT leaves only this lambda, not the test.
  const auto ask = [&](int count) {
    for (int i = 0; i < count; ++i, ++asked) {
      ASSERT_EQ(client.Ask(test::FileRequest("a.txt")), (test::TReply{1, "abc"}));
    }
  };
  // A few lines at a time, so that the disk fills in several batches.
  for (int round = 0; round < 50 && !zvud.WaitForOutput("No space left on device", 60ms); ++round) {
    // The 60 ms wait in the loop's condition both looks for the message and spaces the rounds, so
    // the lines reach the disk in separate writes. At most 50 * 3 = 150 requests are made here.
    ask(3);
  }
  ASSERT_TRUE(zvud.WaitForOutput("No space left on device", 15s)) << zvud.Output();
  disk.Free();
  // These requests come after the space is back, so there are new lines to write when the loss is
  // reported.
  ask(10);
  ASSERT_TRUE(zvud.WaitForOutput("access log lines lost", 15s)) << zvud.Output();
  zvud.Signal(SIGTERM);
  // The file is read only after zvud has ended, when nothing more can be added to it.
  ASSERT_EQ(zvud.Wait(15s), 0) << zvud.Output();

  int records = 0;
  int lost = 0;
  const std::regex lostNote(R"(# ([0-9]+) access log lines lost: .*)");
  for (const std::string& line : Lines(path)) {
    std::smatch match;
    if (std::regex_match(line, match, lostNote)) {
      // There may be several such notes, each with its own count, so they are added up.
      lost += std::stoi(match[1]);
    } else {
      EXPECT_EQ(Parsed(line).Request, "\"a.txt\"");
      ++records;
    }
  }
  // Without a loss the sum below would hold even if the disk had never filled.
  EXPECT_GT(lost, 0);
  // Each request is either a record or part of a noted loss: with 40 asked and notes of 5 and 7,
  // the file must hold 28 records.
  EXPECT_EQ(records + lost, asked);
}

// HAProxy's health checks (a LOCAL v2 header, then a list request) are served
// but never show: no access-log line, no request, no client, no connection
// counted. A client the balancer relays right after does show.
TEST(ZvudAccessLog, HealthChecksAreServedButNeitherLoggedNorCounted) {
  // The length is given because the fifth byte is zero, where a string built from the pointer
  // alone would end.
  const std::string signature{"\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12};
  // Version 2 with the command LOCAL, no address family and a length of zero, so no addresses
  // follow.
  const std::string local = signature + std::string("\x20\x00\x00\x00", 4);
  // TCP over IPv4: 192.0.2.7:40000 to 127.0.0.1:9000.
  const std::string relay =
      signature +
      std::string("\x21\x11\x00\x0C\xC0\x00\x02\x07\x7F\x00\x00\x01\x9C\x40\x23\x28", 16);
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  const std::string path = tmp / "access.log";
  TChildProcess zvud =
      StartZvud({"--release-dir", tmp / "release", "--port", "0", "--proxy-protocol",
                 "--access-log", path, "--metrics", "127.0.0.1:0"});
  const uint16_t port = test::NextPublishedPort(zvud, 15s);
  const uint16_t metrics = test::MetricsPort(zvud, 15s);
  ASSERT_NE(port, 0) << zvud.Output();
  const std::map<std::string, std::string> before = Scrape(metrics);

  const auto start = std::chrono::steady_clock::now();
  int checks = 0;
  // A new connection for each check, for five seconds. With 200 ms between them there are at most
  // 25.
  for (; std::chrono::steady_clock::now() - start < 5s; ++checks) {
    test::TTestClient check(port);
    check.Send(local);
    ASSERT_EQ(check.Ask(test::ListRequest()).Code, 0);
    std::this_thread::sleep_for(200ms);
  }
  const std::map<std::string, std::string> after = Scrape(metrics);
  for (const char* name :
       {"zvud_connections_accepted_total", "zvud_requests_total{command=\"list\",code=\"0\"}",
        "zvud_sent_bytes_total", "zvud_clients_current_list",
        "zvud_list_replies_total{release=\"current\"}"}) {
    // Compared with the scrape taken before the checks, so one counted check is enough to fail.
    EXPECT_EQ(after.at(name), before.at(name)) << name << " after " << checks << " checks";
  }

  test::TTestClient client(port);
  client.Send(relay);
  ASSERT_EQ(client.Ask(test::ListRequest()).Code, 0);
  ASSERT_TRUE(test::WaitFor([&] { return !Lines(path).empty(); }, 15s));
  const std::vector<std::string> lines = Lines(path);
  // The checks came first, so a line written for any of them would make this more than one.
  ASSERT_EQ(lines.size(), 1u);
  // The logged address is the one in the relayed header, although the connection itself comes from
  // 127.0.0.1. The pattern kLine wants that loopback address, so the line is searched instead of
  // parsed.
  EXPECT_NE(lines[0].find(" 192.0.2.7 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" list 0 "), std::string::npos) << lines[0];
  EXPECT_EQ(Scrape(metrics).at("zvud_clients_current_list"), "1");
  // Only the relayed client is logged as connected.
  ASSERT_TRUE(zvud.WaitForOutput("client 192.0.2.7 connected through 127.0.0.1", 15s))
      << zvud.Output();
  const std::string& output = zvud.Output();
  // The first and the last occurrence being the same means there is only one; the wait above has
  // made sure there is at least one.
  EXPECT_EQ(output.find(" connected through "), output.rfind(" connected through ")) << output;
}

}  // namespace
}  // namespace zv

// The status page and /status.json of a running zvud, as an administrator's
// browser and scripts read them: a real process serving the sample release
// with a staged rollout and a budget, a client connected, and Debian's
// Chromium rendering the page.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/StatusFacts.h"
#include "protocol/UpdateProtocol.h"
#include "support/ChildProcess.h"
#include "support/HttpClient.h"
#include "support/Loopback.h"
#include "support/MetricsScrape.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/Wait.h"
#include "support/ZvudLog.h"
#include "support/ZvudProcess.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// A file name that would run a script, were it markup; and one whose script
// would wipe the page's figures.
constexpr std::string_view kHostile = "<img src=x onerror=alert(1)>.exe";
constexpr std::string_view kWiping = "<svg onload=document.body.innerHTML=1>.exe";

// Each test gets its own zvud process and its own folder, so no counter or connection carries over
// from one test to the next. The expected figures, such as 6 files or 50 percent, depend on what
// SetUp writes and on the options it passes; change them together.
class ZvudStatus : public testing::Test {
 protected:
  // The folders are filled before zvud starts, so its first list already holds both script names.
  // A fatal assertion in here makes GoogleTest skip the test body, so the tests may take both
  // ports as nonzero.
  void SetUp() override {
    std::filesystem::copy(std::string(ZV_SOURCE_DIR) + "/sample/release", Tmp / "release",
                          std::filesystem::copy_options::recursive);
    Tmp.Write("release/" + std::string(kHostile), "boom");
    Tmp.Write("release/" + std::string(kWiping), "boom");
    // The candidate gets neither script name. That is why a client on the candidate is answered
    // with code 2 when it asks for one, which ConnectedClient relies on.
    Tmp.Write("next/app/app.bin", "the next release");
    // Both ports are passed as 0, so the system picks free ones and tests can run side by side.
    // The real numbers are then learnt from the running process.
    Zvud.emplace(test::ZvudArgv(
        {"--release-dir", Tmp / "release", "--candidate-dir", Tmp / "next", "--candidate-version",
         "1.1.0.0", "--rollout-percent", "50", "--rollout-first", "127.0.0.1", "--max-rate",
         "100MB", "--max-transfers", "4", "--port", "0", "--metrics", "127.0.0.1:0"}));
    Port = test::NextPublishedPort(*Zvud, 15s);
    Metrics = test::MetricsPort(*Zvud, 15s);
    ASSERT_NE(Port, 0) << Zvud->Output();
    ASSERT_NE(Metrics, 0) << Zvud->Output();
  }

  // A client that took the list and asked for the hostile files, and stays.
  std::unique_ptr<test::TTestClient> ConnectedClient() {
    auto client = std::make_unique<test::TTestClient>(Port);
    EXPECT_EQ(client->Ask(test::ListRequest()).Code, 0);
    // These two requests make up the count of 2 that the tests wait for in requests/file/2. Their
    // order matters as well: kHostile comes last, and TheJsonAgreesWithTheMetrics expects it as
    // the client's last request.
    EXPECT_EQ(client->Ask(test::FileRequest(kWiping)).Code, 2);  // not in the candidate
    EXPECT_EQ(client->Ask(test::FileRequest(kHostile)).Code, 2);
    return client;
  }

  // Every call is a fresh HTTP exchange, so it can be polled from WaitFor. A body that is not JSON
  // makes parse throw, which fails the test.
  nlohmann::json Status() {
    const test::THttpReply reply = test::HttpExchange(Metrics, test::HttpGet("/status.json"));
    EXPECT_EQ(reply.Status, 200);
    EXPECT_THAT(reply.Head, HasSubstr("\r\nContent-Type: application/json"));
    return nlohmann::json::parse(reply.Body);
  }

  // Declared first and so destroyed last: the folder outlives the zvud that serves from it.
  test::TTempFolder Tmp;
  std::optional<test::TChildProcess> Zvud;
  uint16_t Port = 0;
  uint16_t Metrics = 0;
};

TEST_F(ZvudStatus, TheJsonAgreesWithTheMetrics) {
  const auto client = ConnectedClient();
  // Waits for the counter rather than trusting the replies, as the count may show up after the
  // client has its answer. While the key is absent, operator[] yields null, which is not equal to
  // 2, and the polling goes on.
  ASSERT_TRUE(test::WaitFor([&] { return Status()["requests"]["file"]["2"] == 2; }, 15s));
  const nlohmann::json status = Status();
  // Scraped after the JSON, with the client connected but silent in between. Figures that move
  // with traffic, such as sent_bytes, could not be compared if it asked anything here.
  const std::map<std::string, std::string> metrics = test::ScrapeMetrics(Metrics);
  // The at() throws for a metric that is not exported, so a renamed metric fails the test instead
  // of reading as 0.
  const auto metric = [&metrics](const std::string& name) { return std::stod(metrics.at(name)); };

  // Left the path in the JSON, right the full sample name with its labels. A figure added to both
  // outputs belongs here too.
  const std::pair<nlohmann::json, std::string> agreeing[] = {
      {status["release"]["files"], "zvud_file_list_entries"},
      {status["release"]["bytes"], "zvud_release_bytes"},
      {status["release"]["list_bytes"], "zvud_file_list_bytes"},
      {status["release"]["builds"], "zvud_file_list_builds_total"},
      {status["release"]["published_timestamp_seconds"],
       "zvud_file_list_published_timestamp_seconds"},
      {status["watch"]["changes_pending"], "zvud_folder_changes_pending"},
      {status["rollout"]["share_percent"], "zvud_rollout_share_percent"},
      {status["rollout"]["clients_newest_list"]["candidate"],
       "zvud_clients_newest_list{release=\"candidate\"}"},
      {status["rollout"]["clients_newest_list"]["current"],
       "zvud_clients_newest_list{release=\"current\"}"},
      {status["traffic"]["max_rate_bytes_per_second"],
       "zvud_budget_bytes_per_second{budget=\"server\"}"},
      {status["traffic"]["max_transfers"], "zvud_max_transfers"},
      {status["traffic"]["transfers_waiting"], "zvud_transfers_waiting"},
      {status["requests"]["list"]["0"], "zvud_requests_total{command=\"list\",code=\"0\"}"},
      {status["requests"]["file"]["2"], "zvud_requests_total{command=\"file\",code=\"2\"}"},
      {status["sent_bytes"], "zvud_sent_bytes_total"},
      {status["connections"]["open"], "zvud_connections"},
      {status["process"]["start_time_seconds"], "process_start_time_seconds"},
      {status["process"]["max_fds"], "process_max_fds"},
  };
  for (const auto& [value, name] : agreeing) {
    // Checked first because get<double>() throws on null or a string, and the message would then
    // not name the metric.
    ASSERT_TRUE(value.is_number()) << name << ": " << value;
    EXPECT_DOUBLE_EQ(value.get<double>(), metric(name)) << name;
  }
  // Counts the copied sample and the two script names added in SetUp. A file added to
  // sample/release changes this figure and the "6" in the browser test.
  EXPECT_EQ(status["release"]["files"], 6);
  EXPECT_EQ(status["rollout"]["share_percent"], 50);
  EXPECT_EQ(status["rollout"]["candidate_version"], "1.1.0.0");
  EXPECT_EQ(status["rollout"]["clients_newest_list"]["candidate"], 1);
  EXPECT_EQ(metric("zvud_rollout_candidate"), 1);
  // The version is a label and not the sample's value, so the test is whether a sample with
  // exactly that label exists.
  EXPECT_EQ(
      metrics.count("zvud_build_info{version=\"" + status["version"].get<std::string>() + "\"}"),
      1u);
  const nlohmann::json& clients = status["connections"]["most_bytes"];
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0]["last_request"]["name"], kHostile);
  EXPECT_EQ(clients[0]["release"], "candidate");
}

TEST_F(ZvudStatus, ThePageAnswersGetAndHeadAndForbidsScripts) {
  const test::THttpReply page = test::HttpExchange(Metrics, test::HttpGet("/"));
  EXPECT_EQ(page.Status, 200);
  EXPECT_THAT(page.Head, HasSubstr("\r\nContent-Type: text/html; charset=utf-8"));
  // Only the start of the policy is fixed; further directives may follow the semicolon.
  EXPECT_THAT(page.Head, HasSubstr("\r\nContent-Security-Policy: default-src 'none';"));
  EXPECT_THAT(page.Body, HasSubstr("<!DOCTYPE html>"));
  // HEAD must carry the headers of a GET, Content-Length included, but no body.
  const test::THttpReply head = test::HttpExchange(Metrics, test::HttpGet("/", "HEAD"));
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
  EXPECT_THAT(head.Head, HasSubstr("\r\nContent-Length: "));
  EXPECT_EQ(test::HttpExchange(Metrics, test::HttpGet("/status.json", "HEAD")).Status, 200);
  EXPECT_EQ(test::HttpExchange(Metrics, test::HttpGet("/status")).Status, 404);
}

// The page as Chromium has rendered it, scripts and all, had there been any.
std::string RenderedPage(const test::TTempFolder& tmp, uint16_t port) {
  const std::string dom = tmp / "dom.html";
  // The exec replaces the shell, so the child being waited for is Chromium itself. The profile
  // lies in the test's folder, which gives each run a fresh one. Paths stand in single quotes and
  // so must not contain one.
  const std::string command =
      "exec chromium --headless --no-sandbox --disable-gpu --no-first-run "
      "--disable-extensions --user-data-dir='" +
      tmp / "chromium" + "' --dump-dom http://127.0.0.1:" + std::to_string(port) + "/ >'" + dom +
      "' 2>/dev/null";
  test::TChildProcess chromium({"/bin/sh", "-c", command});
  const std::optional<int> exitCode = chromium.Wait(90s);
  // An empty optional is not equal to 0 either, so a missing exit code fails as well. The failure
  // is not fatal: the function goes on and returns what was written, or an empty string if nothing
  // was.
  EXPECT_EQ(exitCode, 0) << "chromium did not render the page";
  std::ifstream file(dom);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Takes the text from the id up to the next tag, so id must be the element's last attribute and
// the figure must not hold nested tags. From id="rollout-share">50 %< it returns "50 %". A missing
// id returns "(no rollout-share)", so the failed comparison names it.
std::string Figure(const std::string& dom, const std::string& id) {
  std::smatch match;
  const std::regex element("id=\"" + id + "\">([^<]*)<");
  return std::regex_search(dom, match, element) ? match[1].str() : "(no " + id + ")";
}

TEST_F(ZvudStatus, ABrowserShowsTheFiguresAndRunsNoName) {
  const auto client = ConnectedClient();
  ASSERT_TRUE(test::WaitFor([&] { return Status()["requests"]["file"]["2"] == 2; }, 15s));
  const nlohmann::json status = Status();
  const std::string dom = RenderedPage(Tmp, Metrics);
  ASSERT_THAT(dom, HasSubstr("<title>zvud ")) << dom;

  EXPECT_EQ(Figure(dom, "release-files"), "6");
  const std::string bytes = std::to_string(status["release"]["bytes"].get<uint64_t>());
  // The page groups digits with commas and the JSON does not: "1,234,567" becomes "1234567" before
  // the two are compared.
  EXPECT_EQ(std::regex_replace(Figure(dom, "release-bytes"), std::regex(","), ""), bytes);
  EXPECT_EQ(Figure(dom, "rollout-share"), "50 %");
  EXPECT_EQ(Figure(dom, "rollout-version"), "1.1.0.0");
  EXPECT_EQ(Figure(dom, "clients-candidate"), "1");
  EXPECT_EQ(Figure(dom, "clients-current"), "0");
  EXPECT_EQ(Figure(dom, "budget-server"), "100MB/s");
  EXPECT_EQ(Figure(dom, "max-transfers"), "4");
  EXPECT_EQ(Figure(dom, "connections-open"), "1");
  // The names are text of the page, not elements: no image or drawing was made,
  // and the figures above would be gone had the drawing's script run.
  EXPECT_THAT(dom, HasSubstr("file &lt;img src=x onerror=alert(1)&gt;.exe"));
  // In the text of a dumped DOM a "<" is written as &lt;, so a bare "<img" here would mean that a
  // name had become an element.
  EXPECT_THAT(dom, Not(HasSubstr("<img")));
  EXPECT_THAT(dom, Not(HasSubstr("<svg")));
}

// More connections than the page lists, each of whose last request was a name
// as long as a request may carry, of a character that escapes long: the page
// and the JSON stay under their bound, each name cut, and a browser renders it.
TEST_F(ZvudStatus, LongNamesKeepThePageUnderItsBound) {
  // More than the 100 the page lists, so the cut to the top clients is exercised. All 120 stay in
  // the vector, and thus connected, until the test ends.
  constexpr size_t kClients = 120;
  const std::string longName(kMaxRequestLength - 2, '<');
  std::vector<std::unique_ptr<test::TTestClient>> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<test::TTestClient>(Port));
    ASSERT_EQ(clients.back()->Ask(test::FileRequest(longName)).Code, 2);
  }
  ASSERT_TRUE(test::WaitFor([&] { return Status()["requests"]["file"]["2"] == kClients; }, 30s));

  const test::THttpReply page = test::HttpExchange(Metrics, test::HttpGet("/"));
  const test::THttpReply json = test::HttpExchange(Metrics, test::HttpGet("/status.json"));
  EXPECT_LT(page.Body.size(), kStatusPageBound);
  EXPECT_LT(json.Body.size(), kStatusPageBound);
  const nlohmann::json status = nlohmann::json::parse(json.Body);
  const nlohmann::json& rows = status["connections"]["most_bytes"];
  ASSERT_EQ(rows.size(), kStatusTopClients);
  // The ellipsis counts as one of the shown characters, so kShownNameCharacters - 1 of the name
  // remain before it.
  EXPECT_EQ(rows[0]["last_request"]["name"], std::string(kShownNameCharacters - 1, '<') + "…");
  // Stays 0 with 120 connections open and 100 listed: the 20 beyond the top are not what this
  // field counts.
  EXPECT_EQ(status["connections"]["most_bytes_left_out"], 0);

  const std::string dom = RenderedPage(Tmp, Metrics);
  EXPECT_THAT(dom, HasSubstr("The 100 that received most bytes:"));
  EXPECT_THAT(dom, HasSubstr("&lt;&lt;&lt;&lt;…, "));
}

// Idle connections to the metrics port, each opened again as soon as zvud
// closes it, from ten addresses (four each, as many as one may hold) and from
// the scraper's own: every scrape is still answered, and the lockouts are
// counted and logged.
class TIdleCrowd {
 public:
  TIdleCrowd(uint16_t port, size_t ofScraper) : Port(port) {
    for (uint32_t host = 2; host <= 11; ++host) {
      for (int i = 0; i < 4; ++i) Open(0x7F000000 | host);
    }
    for (size_t i = 0; i < ofScraper; ++i) Open(INADDR_LOOPBACK);
    Reopener = std::jthread([this](const std::stop_token& stop) { KeepOpen(stop); });
  }
  // The reopener replaces elements but never adds or removes one, so the size can be read while it
  // runs.
  size_t Size() const { return Sockets.size(); }
  uint64_t Reopened() const { return ReopenCount; }

 private:
  void Open(uint32_t source) {
    Sockets.push_back({ConnectLoopback(Port, {.Source = source}), source});
  }
  // Runs on the reopener's thread until the jthread's destructor requests a stop and joins. The
  // poll waits at most 10 ms, which bounds how late a stop is noticed when nothing happens.
  void KeepOpen(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      // Built anew each round, since a reconnect changes the descriptor. Entry i belongs to
      // Sockets[i], which the loop below relies on.
      std::vector<pollfd> polled;
      for (const auto& [socket, source] : Sockets) polled.push_back({socket.Get(), POLLIN, 0});
      if (poll(polled.data(), polled.size(), 10) <= 0) continue;
      for (size_t i = 0; i < polled.size(); ++i) {
        char byte;
        // Received data means the connection still stands. The end of the stream gives 0 and a
        // reset gives -1, and both lead to a reconnect.
        if (polled[i].revents == 0 || recv(polled[i].fd, &byte, 1, MSG_DONTWAIT) > 0) continue;
        // Reconnects from the same source, so the number of sockets per address stays as the
        // constructor set it.
        Sockets[i].first = ConnectLoopback(Port, {.Source = Sockets[i].second});
        ++ReopenCount;
      }
    }
  }

  const uint16_t Port;
  std::vector<std::pair<TFileDescriptor, uint32_t>> Sockets;  // the reopener's once it runs
  std::atomic<uint64_t> ReopenCount{0};
  std::jthread Reopener;  // last: it starts once the rest exists
};

TEST(ZvudMetricsPort, IdleConnectionsKeepNoScraperOut) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  test::TChildProcess zvud(test::ZvudArgv(
      {"--release-dir", tmp / "release", "--port", "0", "--metrics", "127.0.0.1:0"}));
  const uint16_t metrics = test::MetricsPort(zvud, 15s);
  ASSERT_NE(metrics, 0) << zvud.Output();
  ASSERT_NE(test::NextPublishedPort(zvud, 15s), 0) << zvud.Output();

  // Declared outside the block so that the figures outlast the crowd, whose thread is stopped at
  // the closing brace.
  std::map<std::string, std::string> samples;
  {
    const TIdleCrowd crowd(metrics, 8);
    ASSERT_EQ(crowd.Size(), 48u);
    // Scrapes go on until the crowd has come back many times over.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int scrapes = 0;
    // Both goals must be met: after 10 scrapes with 40 reconnects it goes on. The deadline only
    // keeps a quiet crowd from looping forever, and the check after the loop then fails.
    while ((scrapes < 10 || crowd.Reopened() < 100) &&
           std::chrono::steady_clock::now() < deadline) {
      const test::THttpReply reply = test::HttpExchange(metrics, test::HttpGet("/metrics"));
      ASSERT_EQ(reply.Status, 200) << "scrape " << scrapes;
      ++scrapes;
    }
    EXPECT_GE(crowd.Reopened(), 100u);
    samples = test::ScrapeMetrics(metrics);
  }
  // Builds the sample name, such as zvud_metrics_connections_refused_total{reason="slots"}. The
  // at() throws if it is absent, so a counter must be exported even while it is 0.
  const auto count = [&samples](const std::string& name, const std::string& reason) {
    return std::stoull(samples.at(name + "{reason=\"" + reason + "\"}"));
  };
  EXPECT_GT(count("zvud_metrics_connections_evicted_total", "slots"), 0u);
  EXPECT_GT(count("zvud_metrics_connections_evicted_total", "address"), 0u);
  // With the slots full, an old connection has to give way; a new one must not be turned away for
  // lack of a slot.
  EXPECT_EQ(count("zvud_metrics_connections_refused_total", "slots"), 0u);
  EXPECT_TRUE(zvud.WaitForOutput("WARN metrics: ", 15s)) << zvud.Output();
  // The last number is left open because any address of the crowd, or the scraper's, may be the
  // one that needed room.
  EXPECT_THAT(zvud.Output(), HasSubstr("to make room for a new one from 127.0.0."));
}

TEST(ZvudStatusSettings, TheSettingsFileNamesTheEndpoint) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  const std::string ini =
      tmp.Write("UpgradeServer.ini", "[ZelvaneUpgradeServer]\nServicePort=0\nReleasePath=" +
                                         (tmp / "release") + "\nMetrics=127.0.0.1:0\n");
  test::TChildProcess zvud(test::ZvudArgv({"--config", ini}));
  const uint16_t metrics = test::MetricsPort(zvud, 15s);
  ASSERT_NE(metrics, 0) << zvud.Output();
  ASSERT_NE(test::NextPublishedPort(zvud, 15s), 0) << zvud.Output();
  EXPECT_EQ(test::HttpExchange(metrics, test::HttpGet("/")).Status, 200);
  // Without a candidate the share is 0 in the JSON, as in the metrics.
  const nlohmann::json status =
      nlohmann::json::parse(test::HttpExchange(metrics, test::HttpGet("/status.json")).Body);
  EXPECT_EQ(status["rollout"]["candidate_active"], false);
  EXPECT_EQ(status["rollout"]["share_percent"], 0);
  // ScrapeMetrics returns values as text, so this also fixes the spelling: "0", not "0.0".
  EXPECT_EQ(test::ScrapeMetrics(metrics).at("zvud_rollout_share_percent"), "0");

  // The endpoint lasts the run: a reload that moves it says that it takes a restart.
  tmp.Write("UpgradeServer.ini", "[ZelvaneUpgradeServer]\nServicePort=0\nReleasePath=" +
                                     (tmp / "release") + "\nMetrics=[::1]:9101\n");
  // Sent only after the file is rewritten, as the signal is what makes zvud read it again.
  zvud.Signal(SIGHUP);
  // The message quotes the endpoint as it was configured, with port 0, and not the port the system
  // picked.
  EXPECT_TRUE(zvud.NextLineWith(
      "Metrics is now [::1]:9101, but the metrics endpoint stays 127.0.0.1:0 until zvud restarts",
      15s))
      << zvud.Output();
  EXPECT_EQ(test::HttpExchange(metrics, test::HttpGet("/metrics")).Status, 200);

  // An address that cannot be read fails the start.
  tmp.Write("UpgradeServer.ini", "[ZelvaneUpgradeServer]\nReleasePath=" + (tmp / "release") +
                                     "\nMetrics=localhost:9101\n");
  test::TChildProcess refused(test::ZvudArgv({"--config", ini}));
  // The exit is awaited before the output is checked, so the refusal has been written by then. The
  // first zvud is not signalled again and keeps its settings.
  EXPECT_EQ(refused.Wait(15s), 1);
  EXPECT_THAT(refused.Output(), HasSubstr("Metrics: \"localhost:9101\" is no HOST:PORT"));
}

}  // namespace
}  // namespace zv

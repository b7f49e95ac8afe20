// The status page and /status.json made from one set of facts: every figure
// where a reader looks for it, every name from a folder or a client shown as
// text and never as markup, and the JSON reading back as the facts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "daemon/StatusJson.h"
#include "daemon/StatusPage.h"
#include "settings/IsoTime.h"
#include "text/DisplayText.h"

namespace zv {
namespace {

using namespace std::chrono;
using testing::HasSubstr;
using testing::Not;

// The page must turn both angle brackets into entities, while the JSON must give the same
// characters back unchanged, since they mean nothing special in a JSON string.
constexpr std::string_view kHostile = "<img src=x onerror=alert(1)>.exe";

// Builds a fresh set on every call, so a test can change its copy without touching another's. The
// tests expect texts worked out from these values, so a figure changed here must be changed there
// too.
TStatusFacts Facts() {
  TStatusFacts facts;
  facts.Version = "1.2.3.4";
  // 2026-12-14T16:00:00Z. A fixed time instead of the clock keeps the uptime and the ages the same
  // on every run.
  facts.Now = system_clock::time_point(seconds(1797264000));
  // Started 3725 s before Now: the page shows "1 h 2 min" and drops the last 5 s, the JSON gives
  // the full number.
  facts.Process = {.StartTime = 1797264000.0 - 3725,
                   .CpuSeconds = 2.5,
                   .ResidentBytes = 31 << 20,
                   .OpenDescriptors = 57,
                   .MaxDescriptors = 262144};
  facts.Release = {.Folder = "/srv/zelvane/<b>release</b>",
                   .VersionLine = "0,1.0.0.0",
                   .ServiceStatus = "服务启动成功.",
                   .WatchActive = true,
                   .PendingChanges = 2};
  facts.Counts.ListEntries = 412;
  facts.Counts.FileBytes = 73400320;
  facts.Counts.ListBytes = 30000;
  // This is 9.5 s before Now, at half a second past 15:59:50. The page cuts both fractions instead
  // of rounding: "15:59:50Z, 9 s ago".
  facts.Counts.ListPublishedAt = 1797263990.5;
  // The release comes first, the candidate second; unequal counts make a swap of the two visible.
  facts.Counts.ClientsWithNewestList = {7, 3};
  // A row is a request kind and a column a reply code: the second row reads back as "file", with
  // 40 under code "1".
  facts.Counts.Requests = {{{5, 0, 1}, {0, 40, 2}}};
  facts.Connections = 2;
  auto rollout = std::make_shared<TRolloutSettings>();
  rollout->CandidatePath = "/srv/zelvane/next\"'&";
  rollout->CandidateVersion = "1.1.0.0";
  // Ten hours after Now, 2026-12-15T02:00:00Z. Shares count hundredths of a percent, so 5000 is 50
  // % and the 1250 below is 12.5 %.
  rollout->Schedule = {{sys_seconds(seconds(1797300000)), 5000}};
  facts.Rollout = {.Settings = rollout,
                   .Share = 1250,
                   .NextStep = TRolloutStep{sys_seconds(seconds(1797300000)), 5000}};
  facts.Traffic.Budgets.MaxRate = 100'000'000;
  facts.Traffic.Budgets.MaxTransfers = 4;
  facts.Traffic.TransfersRunning = 4;
  facts.Traffic.TransfersWaiting = 9;
  facts.Traffic.LongestWait = milliseconds(2500);
  TClientView hostile{.Connection = 8,
                      .Client = "10.0.0.8:50000",
                      .ConnectedSince = facts.Now - seconds(30),
                      .LastRequestKind = TRequestKind::File,
                      .LastRequestName = std::string(kHostile),
                      .LastRequestAt = facts.Now - seconds(2),
                      .BytesSent = 5000,
                      .Release = TRelease::Candidate,
                      .HasCurrentList = true};
  // A client that has asked for nothing yet: its request and release stay unset, and the JSON must
  // give null for both.
  TClientView idle{
      .Connection = 9, .Client = "[::1]:40000", .ConnectedSince = facts.Now - seconds(5)};
  // The order matters: the JSON test expects the hostile client at index 0, and the tests of long
  // names take that entry as their pattern.
  facts.TopClients = {hostile, idle};
  return facts;
}

// The text of the element with `id`, as a reader of the page finds it.
std::string Figure(const std::string& page, const std::string& id) {
  std::smatch match;
  // Matches only where the id is the last attribute of its tag and the text directly follows, up
  // to the next "<". The id goes into the pattern unescaped, so it must hold no regex characters;
  // hyphens are fine here.
  const std::regex element("id=\"" + id + "\">([^<]*)<");
  // A missing id gives a text that equals no expected figure, so the failure names the id instead
  // of showing an empty string.
  return std::regex_search(page, match, element) ? match[1].str() : "(no " + id + ")";
}

TEST(StatusPage, FiguresStandWhereAReaderLooks) {
  const std::string page = StatusPage(Facts());
  const std::pair<std::string, std::string> figures[] = {
      {"version", "1.2.3.4"},
      {"uptime", "1 h 2 min"},
      {"release-files", "412"},
      {"release-bytes", "73,400,320"},
      {"release-version-line", "0,1.0.0.0"},
      {"release-published", "2026-12-14T15:59:50Z, 9 s ago"},
      {"changes-pending", "2"},
      {"rollout-share", "12.5 %"},
      {"rollout-next-step", "2026-12-15T02:00:00Z: 50 %"},
      {"clients-current", "7"},
      {"clients-candidate", "3"},
      {"transfers-active", "4"},
      {"transfers-waiting", "9"},
      {"longest-wait", "2.5 s"},
      {"connections-open", "2"},
      {"descriptors", "57 of 262,144"},
  };
  for (const auto& [id, text] : figures) EXPECT_EQ(Figure(page, id), text) << id;
  EXPECT_THAT(page, HasSubstr("<meta http-equiv=\"refresh\" content=\"5\">"));
  EXPECT_THAT(page, HasSubstr("name=\"viewport\""));
  EXPECT_THAT(page, HasSubstr("服务启动成功."));
}

TEST(StatusPage, NamesFromFoldersAndClientsAreText) {
  const std::string page = StatusPage(Facts());
  EXPECT_THAT(page, HasSubstr("file &lt;img src=x onerror=alert(1)&gt;.exe"));
  EXPECT_THAT(page, HasSubstr("/srv/zelvane/&lt;b&gt;release&lt;/b&gt;"));
  EXPECT_THAT(page, HasSubstr("/srv/zelvane/next&quot;&#39;&amp;"));
  EXPECT_THAT(page, Not(HasSubstr("<img")));
  EXPECT_THAT(page, Not(HasSubstr("<b>release")));
  // Nothing is fetched from elsewhere and nothing runs.
  EXPECT_THAT(page, Not(HasSubstr("<script")));
  // Looks for the scheme anywhere in the page, so even a plain link to another host would fail
  // here.
  EXPECT_THAT(page, Not(HasSubstr("http://")));
  EXPECT_THAT(page, Not(HasSubstr("https://")));
  // The second guard behind the escaping: with this policy a browser loads nothing that a more
  // specific directive does not allow.
  EXPECT_THAT(std::string(kStatusPageHeaders), HasSubstr("default-src 'none'"));
}

TEST(StatusPage, WithoutCandidateOrClientsThePageSaysSo) {
  TStatusFacts facts = Facts();
  // Replaces the whole rollout, so the share and the next step fall back to their defaults as
  // well. The settings pointer stays set; it is the empty candidate path that means no candidate.
  facts.Rollout = {.Settings = std::make_shared<TRolloutSettings>()};
  facts.TopClients.clear();
  facts.Counts.ListPublishedAt = 0;
  const std::string page = StatusPage(facts);
  EXPECT_THAT(page, HasSubstr("none: every client gets the release"));
  EXPECT_THAT(page, HasSubstr("No client is connected."));
  EXPECT_THAT(page, HasSubstr("not yet"));
  // The page leaves the figure out altogether, unlike the JSON, which keeps the share as 0.
  EXPECT_THAT(page, Not(HasSubstr("id=\"rollout-share\"")));
}

TEST(StatusPage, NumbersAndDurationsReadAsPeopleWriteThem) {
  // Units step by 1024: 1023 is still plain bytes, 1536 / 1024 is 1.5 KiB and 73400320 / 1048576
  // is 70.0 MiB. The last value needs a 64-bit operand, as 3 << 40 does not fit an int.
  const std::pair<uint64_t, std::string> sizes[] = {{0, "0 B"},
                                                    {1023, "1023 B"},
                                                    {1536, "1.5 KiB"},
                                                    {73400320, "70.0 MiB"},
                                                    {uint64_t{3} << 40, "3.0 TiB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(ByteSizeText(bytes), text);
  const std::pair<uint64_t, std::string> numbers[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {262144, "262,144"}, {1234567890, "1,234,567,890"}};
  for (const auto& [value, text] : numbers) EXPECT_EQ(GroupedNumber(value), text);
  // At most two units are shown: 273600 s is 3 days (259200) and 4 hours (14400). A negative span,
  // as from a clock set back, reads as 0 s.
  const std::pair<int64_t, std::string> durations[] = {
      {-5, "0 s"}, {45, "45 s"}, {200, "3 min 20 s"}, {7500, "2 h 5 min"}, {273600, "3 d 4 h"}};
  for (const auto& [secs, text] : durations) EXPECT_EQ(DurationText(seconds(secs)), text);
}

TEST(StatusJson, ReadsBackAsTheFacts) {
  // Parsing throws on malformed JSON, so a name escaped wrongly fails the test here, before any
  // value is compared.
  const nlohmann::json status = nlohmann::json::parse(StatusJson(Facts()));
  EXPECT_EQ(status["version"], "1.2.3.4");
  EXPECT_EQ(status["now"], "2026-12-14T16:00:00Z");
  EXPECT_EQ(status["process"]["uptime_seconds"], 3725);
  EXPECT_EQ(status["process"]["max_fds"], 262144);
  EXPECT_EQ(status["release"]["folder"], "/srv/zelvane/<b>release</b>");
  EXPECT_EQ(status["release"]["files"], 412);
  EXPECT_EQ(status["release"]["bytes"], 73400320);
  EXPECT_EQ(status["watch"]["changes_pending"], 2);
  EXPECT_EQ(status["watch"]["mode"], "events");
  EXPECT_EQ(status["rollout"]["candidate_active"], true);
  EXPECT_EQ(status["rollout"]["candidate"], "/srv/zelvane/next\"'&");
  EXPECT_EQ(status["rollout"]["share_percent"], 12.5);
  EXPECT_EQ(status["rollout"]["next_step"]["share_percent"], 50);
  EXPECT_EQ(status["rollout"]["clients_newest_list"]["candidate"], 3);
  EXPECT_EQ(status["traffic"]["transfers_waiting"], 9);
  EXPECT_EQ(status["traffic"]["longest_wait_seconds"], 2.5);
  EXPECT_EQ(status["requests"]["file"]["1"], 40);
  const nlohmann::json& clients = status["connections"]["most_bytes"];
  // Stops the test on a wrong count, because the lines below index both entries.
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0]["last_request"]["name"], kHostile);
  EXPECT_EQ(clients[0]["release"], "candidate");
  EXPECT_TRUE(clients[1]["last_request"].is_null());
  EXPECT_TRUE(clients[1]["release"].is_null());
}

// 100 rows of names each as long as a stored name may be, of the character that
// escapes longest in each text, every row shown and the texts under the bound.
TEST(StatusPage, RowsOfTheLongestNamesStayUnderTheBound) {
  // A quote grows from 1 byte to 6 as &quot; in HTML, "<" to 4 as &lt;, a backslash doubles in
  // JSON, and the emoji takes 4 bytes of UTF-8 for one character.
  for (const std::string longest : {"\"", "<", "\\x7F", "😀"}) {
    TStatusFacts facts = Facts();
    TClientView client = facts.TopClients[0];
    // An IPv6 address written out in full with an IPv4 tail: 53 characters with its brackets and
    // port.
    client.Client = "[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]:65535";
    std::string name;
    for (size_t i = 0; i < kShownNameCharacters; ++i) name += longest;
    client.LastRequestName = CutForDisplay(name, kShownNameCharacters);
    facts.TopClients.assign(kStatusTopClients, client);
    const std::string page = StatusPage(facts);
    const std::string json = StatusJson(facts);
    EXPECT_LT(page.size(), kStatusPageBound) << longest;
    EXPECT_LT(json.size(), kStatusPageBound) << longest;
    EXPECT_THAT(page, HasSubstr("The 100 that received most bytes:"));
    const nlohmann::json status = nlohmann::json::parse(json);
    EXPECT_EQ(status["connections"]["most_bytes"].size(), kStatusTopClients);
    // Without this, a text could meet the bound by dropping rows, which is right only for the
    // oversized facts of the next test.
    EXPECT_EQ(status["connections"]["most_bytes_left_out"], 0);
  }
}

// Facts no gathering makes (names of 64 KiB uncut, 2,000 rows): the names are
// cut, the rows stop short of the bound, and the texts say that some were left out.
TEST(StatusPage, RowsStopShortOfTheBoundWhateverTheFacts) {
  TStatusFacts facts = Facts();
  TClientView client = facts.TopClients[0];
  // Uncut, this one name would take 65534 * 6 = 393204 bytes on the page once its quotes are
  // escaped.
  client.LastRequestName = std::string(65534, '"');
  client.Client = std::string(65534, '<');
  facts.TopClients.assign(2000, client);
  const std::string page = StatusPage(facts);
  const std::string json = StatusJson(facts);
  EXPECT_LT(page.size(), kStatusPageBound);
  EXPECT_LT(json.size(), kStatusPageBound);
  EXPECT_THAT(page, HasSubstr("(more would pass the page's size)"));
  // Room for the end of the page must be kept while rows are added, or the document would break
  // off.
  EXPECT_THAT(page, HasSubstr("</html>"));
  const nlohmann::json status = nlohmann::json::parse(json);
  const size_t shown = status["connections"]["most_bytes"].size();
  // An empty list would also stay under the bound, so at least one row has to be there.
  EXPECT_GT(shown, 0u);
  EXPECT_EQ(status["connections"]["most_bytes_left_out"], facts.TopClients.size() - shown);
}

// /metrics says 0 without a candidate; so does the JSON, rather than nothing.
TEST(StatusJson, TheShareIsThereWithoutACandidate) {
  TStatusFacts facts = Facts();
  facts.Rollout = {.Settings = std::make_shared<TRolloutSettings>()};
  const nlohmann::json status = nlohmann::json::parse(StatusJson(facts));
  EXPECT_EQ(status["rollout"]["candidate_active"], false);
  // Must come before the read below: operator[] on a const json object requires that the key
  // exists.
  ASSERT_TRUE(status["rollout"].contains("share_percent"));
  EXPECT_EQ(status["rollout"]["share_percent"], 0);
}

}  // namespace
}  // namespace zv

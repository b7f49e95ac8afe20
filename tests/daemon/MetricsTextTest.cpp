// The metrics text as a scraper reads it: every family once with its HELP and
// TYPE, the exact names and label sets dashboards are built on, and the values.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/MetricsText.h"

namespace zv {
namespace {

// Metrics text split up for comparison. The maps merge repeated names, so Order keeps one entry
// per TYPE line to make a repeated family visible.
struct TParsedText {
  std::map<std::string, std::string> Types;  // family -> type
  std::set<std::string> Helps;
  std::map<std::string, std::string> Samples;  // name with labels -> value
  std::vector<std::string> Order;              // families in the order of their TYPE lines
};

// Sorts lines by their first words: "# TYPE" and "# HELP" describe a family, and the rest are
// samples, so "zvud_connections 7" is stored as name and value. Words are split at blanks, so a
// sample whose label value holds a space would not be read correctly. A blank line or another kind
// of comment also lands in Samples, where the whole-map comparison shows it.
TParsedText Parse(const std::string& text) {
  TParsedText parsed;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second, third;
    words >> first >> second >> third;
    if (first == "#" && second == "TYPE") {
      // The type is whatever follows the last space of the line.
      parsed.Types[third] = line.substr(line.rfind(' ') + 1);
      parsed.Order.push_back(third);
    } else if (first == "#" && second == "HELP") {
      parsed.Helps.insert(third);
    } else {
      parsed.Samples[first] = second;
    }
  }
  return parsed;
}

// Fills one sample, renders it and compares families and samples as whole maps, so an extra,
// absent or renamed entry fails just as a wrong value does. A new metric therefore has to be added
// to both tables below.
TEST(MetricsText, ExactNamesLabelsAndTypes) {
  TMetricsSample sample;
  sample.Version = "1.2.3.4";
  // The start time has ten digits before the point and a quarter after it, so formatting that
  // keeps only a few significant digits would fail. The resident size, 31 << 20, must come out as
  // 32505856.
  sample.Process = {.StartTime = 1797175000.25,
                    .CpuSeconds = 12.5,
                    .ResidentBytes = 31 << 20,
                    .OpenDescriptors = 57,
                    .MaxDescriptors = 262144};
  sample.Connections = 7;
  sample.WatchActive = true;
  sample.PendingChanges = 2;
  sample.RolloutCandidate = true;
  TActivityCounts& counts = sample.Counts;
  counts.ConnectionsAccepted = 12;
  // The outer index is the command, list and then file; the inner one is the reply code from 0 to
  // 2. The 40 is thus the sample with command="file" and code="1".
  counts.Requests = {{{3, 0, 1}, {0, 40, 2}}};
  // Larger than 32 bits can hold, and expected in full digits without an exponent.
  counts.SentBytes = 123456789012;
  counts.ListBuilds = 4;
  counts.ListBuildFailures = 1;
  // Comes out under a different name, as zvud_release_bytes.
  counts.FileBytes = 73400320;
  counts.LastBuildSeconds = 0.25;
  counts.ListEntries = 20000;
  counts.ListBytes = 1500000;
  counts.ListPublishedAt = 1797175595.5;
  counts.ClientsWithCurrentList = 5;
  // Pairs such as this one hold the current release first and the candidate second, as the release
  // labels below show.
  counts.ClientsWithNewestList = {5, 2};
  counts.ListReplies = {30, 9};
  // The share is held in hundredths of a percent, so 1250 is shown as 12.5.
  sample.RolloutShare = 1250;
  sample.FolderMissing = {0, 1};
  TTrafficFigures& traffic = sample.Traffic;
  // No rate is set for a connection, yet its budget sample is still expected, with the value 0.
  traffic.Budgets.MaxRate = 100'000'000;
  // The unit is decimal: 2500kB is expected as 2500000 bytes per second, labelled with the site's
  // address range.
  traffic.Budgets.Sites = ParseSiteRates("10.1.0.0/16 2500kB");
  traffic.Budgets.MaxTransfers = 20;
  traffic.TransfersRunning = 20;
  traffic.TransfersWaiting = 3;
  // Durations are shown in seconds, so 1500 ms becomes 1.5.
  traffic.LongestWait = std::chrono::milliseconds(1500);
  traffic.SiteBytes = {{"10.1.0.0/16", 4096}, {"other", 8192}};
  // In both arrays the first figure counts the "slots" reason and the second the "address" reason.
  sample.MetricsPort = {.Refused = {2, 3}, .Evicted = {40, 7}};

  const std::string text = MetricsText(sample);
  // The text format needs a line feed after its last line. Parse would accept a text without one,
  // so this is checked on its own.
  ASSERT_TRUE(text.ends_with("\n"));
  const TParsedText parsed = Parse(text);

  const std::map<std::string, std::string> types{
      {"zvud_build_info", "gauge"},
      {"process_start_time_seconds", "gauge"},
      {"process_cpu_seconds_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"zvud_release_bytes", "gauge"},
      {"zvud_file_list_build_failures_total", "counter"},
      {"zvud_folder_changes_pending", "gauge"},
      {"zvud_folder_missing", "gauge"},
      {"zvud_rollout_candidate", "gauge"},
      {"zvud_connections", "gauge"},
      {"zvud_connections_accepted_total", "counter"},
      {"zvud_requests_total", "counter"},
      {"zvud_sent_bytes_total", "counter"},
      {"zvud_file_list_entries", "gauge"},
      {"zvud_file_list_bytes", "gauge"},
      {"zvud_file_list_builds_total", "counter"},
      {"zvud_file_list_build_seconds", "gauge"},
      {"zvud_file_list_published_timestamp_seconds", "gauge"},
      {"zvud_watch_active", "gauge"},
      {"zvud_clients_current_list", "gauge"},
      {"zvud_rollout_share_percent", "gauge"},
      {"zvud_clients_newest_list", "gauge"},
      {"zvud_list_replies_total", "counter"},
      {"zvud_budget_bytes_per_second", "gauge"},
      {"zvud_max_transfers", "gauge"},
      {"zvud_transfers_active", "gauge"},
      {"zvud_transfers_waiting", "gauge"},
      {"zvud_longest_wait_seconds", "gauge"},
      {"zvud_site_sent_bytes_total", "counter"},
      {"zvud_metrics_connections_refused_total", "counter"},
      {"zvud_metrics_connections_evicted_total", "counter"},
  };
  EXPECT_EQ(parsed.Types, types);
  // Types holds a repeated family once while Order holds it twice, so the sizes agree only when no
  // family is repeated.
  EXPECT_EQ(parsed.Order.size(), types.size()) << "a family appears twice";
  // Only the presence of a HELP line is required; its wording may change freely.
  for (const auto& [name, type] : types) EXPECT_TRUE(parsed.Helps.contains(name)) << name;

  // Values are compared as text, so their formatting counts too: "12.50" would not match "12.5".
  const std::map<std::string, std::string> samples{
      {"zvud_build_info{version=\"1.2.3.4\"}", "1"},
      {"process_start_time_seconds", "1797175000.25"},
      {"process_cpu_seconds_total", "12.5"},
      {"process_resident_memory_bytes", "32505856"},
      {"process_open_fds", "57"},
      {"process_max_fds", "262144"},
      {"zvud_release_bytes", "73400320"},
      {"zvud_file_list_build_failures_total", "1"},
      {"zvud_folder_changes_pending", "2"},
      {"zvud_folder_missing{release=\"current\"}", "0"},
      {"zvud_folder_missing{release=\"candidate\"}", "1"},
      {"zvud_rollout_candidate", "1"},
      {"zvud_connections", "7"},
      {"zvud_connections_accepted_total", "12"},
      {"zvud_requests_total{command=\"list\",code=\"0\"}", "3"},
      {"zvud_requests_total{command=\"list\",code=\"1\"}", "0"},
      {"zvud_requests_total{command=\"list\",code=\"2\"}", "1"},
      {"zvud_requests_total{command=\"file\",code=\"0\"}", "0"},
      {"zvud_requests_total{command=\"file\",code=\"1\"}", "40"},
      {"zvud_requests_total{command=\"file\",code=\"2\"}", "2"},
      {"zvud_sent_bytes_total", "123456789012"},
      {"zvud_file_list_entries", "20000"},
      {"zvud_file_list_bytes", "1500000"},
      {"zvud_file_list_builds_total", "4"},
      {"zvud_file_list_build_seconds", "0.25"},
      {"zvud_file_list_published_timestamp_seconds", "1797175595.5"},
      {"zvud_watch_active", "1"},
      {"zvud_clients_current_list", "5"},
      {"zvud_rollout_share_percent", "12.5"},
      {"zvud_clients_newest_list{release=\"current\"}", "5"},
      {"zvud_clients_newest_list{release=\"candidate\"}", "2"},
      {"zvud_list_replies_total{release=\"current\"}", "30"},
      {"zvud_list_replies_total{release=\"candidate\"}", "9"},
      {"zvud_budget_bytes_per_second{budget=\"server\"}", "100000000"},
      {"zvud_budget_bytes_per_second{budget=\"connection\"}", "0"},
      {"zvud_budget_bytes_per_second{budget=\"site\",site=\"10.1.0.0/16\"}", "2500000"},
      {"zvud_max_transfers", "20"},
      {"zvud_transfers_active", "20"},
      {"zvud_transfers_waiting", "3"},
      {"zvud_longest_wait_seconds", "1.5"},
      {"zvud_site_sent_bytes_total{site=\"10.1.0.0/16\"}", "4096"},
      {"zvud_site_sent_bytes_total{site=\"other\"}", "8192"},
      {"zvud_metrics_connections_refused_total{reason=\"slots\"}", "2"},
      {"zvud_metrics_connections_refused_total{reason=\"address\"}", "3"},
      {"zvud_metrics_connections_evicted_total{reason=\"slots\"}", "40"},
      {"zvud_metrics_connections_evicted_total{reason=\"address\"}", "7"},
  };
  EXPECT_EQ(parsed.Samples, samples);
}

TEST(MetricsText, BeforeAnyListEverySampleIsZero) {
  const TParsedText parsed = Parse(MetricsText({.Version = "1.2.3.4"}));
  // The full sample above gives 46 lines. Three of them exist only because sites are set, one site
  // budget and two site byte counts, which leaves 43 here. The other labelled samples must be
  // present even at zero.
  EXPECT_EQ(parsed.Samples.size(), 43u);
  for (const auto& [name, value] : parsed.Samples) {
    // The build info sample has the constant value 1 and carries its information in the label.
    if (!name.starts_with("zvud_build_info")) {
      EXPECT_EQ(value, "0") << name;
    }
  }
}

// A label value that holds what would end its quotes or its line goes out
// escaped: the sample stays one line, and the family no more than it was.
TEST(MetricsText, LabelValuesAreEscaped) {
  // The version holds a quote, a line break and a backslash, the three characters that the text
  // format escapes in a label value.
  const std::string text = MetricsText({.Version = "1.2\"} 9\nzvud_fake 1 \\"});
  // The leading line break in the searched text ties the match to the start of a line, and the
  // trailing one shows that the value 1 ends it.
  EXPECT_NE(text.find("\nzvud_build_info{version=\"1.2\\\"} 9\\nzvud_fake 1 \\\\\"} 1\n"),
            std::string::npos)
      << text;
  // An unescaped line break in the version would start a line of its own here and pass for another
  // metric.
  EXPECT_EQ(text.find("\nzvud_fake"), std::string::npos);
}

}  // namespace
}  // namespace zv

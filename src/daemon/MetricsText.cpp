/*
 * Turns one TMetricsSample into the text page that Prometheus scrapes. MetricsText passes a single
 * string through the group functions, which add to its end, so the order of the calls is the order
 * of the page. A metric starts with AppendFamily, which writes its HELP and TYPE lines, and its
 * samples must follow before the next family begins. AppendMetric does both steps for a metric
 * with one unlabelled sample. Nothing is kept between calls: counters and gauges alike are written
 * as the sample holds them.
 */
#include "daemon/MetricsText.h"

#include <array>
#include <charconv>

#include "text/PrometheusText.h"

namespace zv {
namespace {

// The wire's reply codes, as the label spells them.
constexpr std::array<std::string_view, 3> kCodeLabels{"0", "1", "2"};

// The templates below pick between this overload and the one for double by the exact type of the
// value. An int or unsigned int converts equally well to both and does not compile, hence the
// uint64_t{...} around flags and small counts.
std::string NumberText(uint64_t value) { return std::to_string(value); }

// The shortest text that reads back as `value`, as Prometheus parses floats.
std::string NumberText(double value) {
  // The longest shortest form of a double, such as -2.2250738585072014e-308, has 24 characters, so
  // 32 are enough and the error code needs no look. to_chars writes no final NUL; the end is
  // result.ptr.
  std::array<char, 32> text{};
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
  return std::string(text.data(), result.ptr);
}

// Call it once per name: the text format allows one HELP and one TYPE line for a metric and wants
// its samples in one group. `help` goes in as it is, so it must hold no line break, and a
// backslash would have to be escaped by the caller.
void AppendFamily(std::string& text, std::string_view name, std::string_view type,
                  std::string_view help) {
  text.append("# HELP ").append(name).append(" ").append(help).append("\n");
  text.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// `labels` is written between the braces unchanged, so a caller joins ready PrometheusLabel texts
// with commas. A count of 5 gives a line like zvud_requests_total{command="list",code="0"} 5;
// without labels the braces are left out.
template <class TNumber>
void AppendSample(std::string& text, std::string_view name, TNumber value,
                  std::string_view labels = {}) {
  text.append(name);
  if (!labels.empty()) text.append("{").append(labels).append("}");
  text.append(" ").append(NumberText(value)).append("\n");
}

// For a metric with a single value only. Calling it twice with one name would repeat the HELP and
// TYPE lines; a metric with labels takes AppendFamily once and then AppendSample per label set.
template <class TNumber>
void AppendMetric(std::string& text, std::string_view name, std::string_view type,
                  std::string_view help, TNumber value) {
  AppendFamily(text, name, type, help);
  AppendSample(text, name, value);
}

// Writes two commands times three codes, six samples, zeros included. A series therefore exists
// before its first event, and a rate over it sees the step from 0 to 1.
void AppendRequests(std::string& text, const TActivityCounts& counts) {
  constexpr std::string_view kName = "zvud_requests_total";
  AppendFamily(text, kName, "counter",
               "Replies sent, by request and reply code (0 the list, 1 file data, 2 refused).");
  for (const TRequestKind kind : {TRequestKind::List, TRequestKind::File}) {
    const std::string command = kind == TRequestKind::List ? "list" : "file";
    // `code` is both the index into the counts and the index of its label, so kCodeLabels must
    // stay in the order of the reply codes.
    for (size_t code = 0; code < kCodeLabels.size(); ++code) {
      const std::string labels =
          PrometheusLabel("command", command) + "," + PrometheusLabel("code", kCodeLabels[code]);
      AppendSample(text, kName, counts.Requests[static_cast<size_t>(kind)][code], labels);
    }
  }
}

// A family with one sample per release.
void AppendPerRelease(std::string& text, std::string_view name, std::string_view type,
                      std::string_view help, const std::array<uint64_t, kReleaseCount>& values) {
  AppendFamily(text, name, type, help);
  // The releases are listed by hand and their enum values index `values`. One added to TRelease
  // must be added here too, or its figure is missing from the page.
  for (const TRelease release : {TRelease::Current, TRelease::Candidate}) {
    AppendSample(text, name, values[static_cast<size_t>(release)],
                 PrometheusLabel("release", ReleaseName(release)));
  }
}

void AppendRollout(std::string& text, const TMetricsSample& sample) {
  AppendMetric(text, "zvud_rollout_candidate", "gauge",
               "1 while a staged rollout has a candidate release, else 0.",
               uint64_t{sample.RolloutCandidate ? 1u : 0u});
  // RolloutShare is in hundredths of a percent: 1250 is shown as 12.5. The cast comes before the
  // division so that the fraction is kept; whole-number division would give 12.
  AppendMetric(text, "zvud_rollout_share_percent", "gauge",
               "The share of clients that get the candidate release now, in percent (0 without a "
               "candidate).",
               static_cast<double>(sample.RolloutShare) / 100.0);
  // Addresses are counted, not machines: several clients behind one shared address add 1. As a
  // gauge it may fall, for instance when a newer list is published that they do not have yet.
  AppendPerRelease(text, "zvud_clients_newest_list", "gauge",
                   "Distinct client addresses whose last list is the newest list of the release.",
                   sample.Counts.ClientsWithNewestList);
  AppendPerRelease(text, "zvud_list_replies_total", "counter", "List replies sent, by release.",
                   sample.Counts.ListReplies);
}

// The server, connection and site budgets share one family and differ by the `budget` label. They
// limit the same bytes at different levels, so a sum over the family means nothing.
void AppendBudgets(std::string& text, const TBudgetSettings& budgets) {
  constexpr std::string_view kName = "zvud_budget_bytes_per_second";
  AppendFamily(text, kName, "gauge",
               "The budgets in force, in bytes per second: the whole server's, one "
               "connection's, and each site's (0: none).");
  AppendSample(text, kName, budgets.MaxRate, PrometheusLabel("budget", "server"));
  AppendSample(text, kName, budgets.ClientRate, PrometheusLabel("budget", "connection"));
  // AddressPrefixesText takes a list, so the one prefix is wrapped in braces. The prefix is what
  // tells site samples apart: two sites with the same prefix would yield the same series twice.
  for (const TSiteRate& site : budgets.Sites) {
    AppendSample(text, kName, site.Rate,
                 PrometheusLabel("budget", "site") + "," +
                     PrometheusLabel("site", AddressPrefixesText({site.Prefix})));
  }
  // Since 0 stands for no limit, a rule that compares zvud_transfers_active with this value has to
  // leave 0 out, or it fires on any running transfer.
  AppendMetric(text, "zvud_max_transfers", "gauge",
               "Transfer turns that may be held at once (0: no limit).",
               uint64_t{budgets.MaxTransfers});
}

void AppendTraffic(std::string& text, const TTrafficFigures& traffic) {
  AppendBudgets(text, traffic.Budgets);
  AppendMetric(text, "zvud_transfers_active", "gauge",
               "Transfer turns held now: file replies over 64 KiB in flight, and turns kept "
               "for a client's next file.",
               uint64_t{traffic.TransfersRunning});
  AppendMetric(text, "zvud_transfers_waiting", "gauge",
               "File replies over 64 KiB waiting for their turn now.",
               uint64_t{traffic.TransfersWaiting});
  // count() drops the unit, so LongestWait has to be a duration in seconds for the metric's name
  // to hold.
  AppendMetric(text, "zvud_longest_wait_seconds", "gauge",
               "How long the longest wait going on now, for a transfer's turn or for the "
               "budgets, has lasted.",
               traffic.LongestWait.count());
  constexpr std::string_view kSiteBytes = "zvud_site_sent_bytes_total";
  AppendFamily(text, kSiteBytes, "counter",
               "Reply bytes let through by the budgets, by site (\"other\": clients in no site); "
               "counted while some budget is in force.");
  // With no entries the family has its HELP and TYPE lines and no sample, which the format allows.
  for (const auto& [site, bytes] : traffic.SiteBytes) {
    AppendSample(text, kSiteBytes, bytes, PrometheusLabel("site", site));
  }
}

// A family of the metrics endpoint's lockouts, one sample per reason.
void AppendLockouts(std::string& text, std::string_view name, std::string_view help,
                    const std::array<uint64_t, TConnectionSlots::kReasonCount>& counts) {
  AppendFamily(text, name, "counter", help);
  // In the order of TReason: Slots is 0, Address is 1. If kReasonCount grew to 3 without a name
  // added here, this would still compile and the third reason would get an empty label.
  constexpr std::array<std::string_view, TConnectionSlots::kReasonCount> kReasons{"slots",
                                                                                  "address"};
  for (size_t reason = 0; reason < kReasons.size(); ++reason) {
    AppendSample(text, name, counts[reason], PrometheusLabel("reason", kReasons[reason]));
  }
}

void AppendMetricsPort(std::string& text, const TLockoutCounts& lockouts) {
  AppendLockouts(text, "zvud_metrics_connections_refused_total",
                 "Connections to the metrics endpoint refused at once because every connection "
                 "that could make room was being answered, by the limit that was full (\"slots\": "
                 "the endpoint's, \"address\": the client address's).",
                 lockouts.Refused);
  AppendLockouts(text, "zvud_metrics_connections_evicted_total",
                 "Idle connections to the metrics endpoint closed to make room for a new one, by "
                 "the limit that was full.",
                 lockouts.Evicted);
}

// Named as the Prometheus client libraries name them, so that dashboards and
// rules made for any server apply.
void AppendProcess(std::string& text, const TProcessFigures& process) {
  AppendMetric(text, "process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.", process.StartTime);
  // CpuSeconds must not go down while the process lives: Prometheus takes a drop in a counter for
  // a restart and counts on from zero.
  AppendMetric(text, "process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.", process.CpuSeconds);
  AppendMetric(text, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
               process.ResidentBytes);
  AppendMetric(text, "process_open_fds", "gauge", "Number of open file descriptors.",
               process.OpenDescriptors);
  AppendMetric(text, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
               process.MaxDescriptors);
}

void AppendBuildInfo(std::string& text, std::string_view version) {
  constexpr std::string_view kName = "zvud_build_info";
  AppendFamily(text, kName, "gauge", "Always 1; the label names the version of zvud.");
  // A sample's value can only be a number, so the version travels in the label. The constant 1
  // lets a query multiply another metric by this one to attach the version without changing its
  // value.
  AppendSample(text, kName, uint64_t{1}, PrometheusLabel("version", version));
}

}  // namespace

std::string MetricsText(const TMetricsSample& sample) {
  const TActivityCounts& counts = sample.Counts;
  std::string text;
  // A starting size that spares repeated growth, not a limit: the page gets longer with the number
  // of sites, and the string grows when it must.
  text.reserve(6144);
  AppendBuildInfo(text, sample.Version);
  AppendProcess(text, sample.Process);
  AppendMetric(text, "zvud_connections", "gauge", "Update connections open now.",
               sample.Connections);
  AppendMetric(text, "zvud_connections_accepted_total", "counter",
               "Update connections accepted since zvud started.", counts.ConnectionsAccepted);
  AppendRequests(text, counts);
  AppendMetric(text, "zvud_sent_bytes_total", "counter",
               "Bytes of replies sent, their headers included.", counts.SentBytes);
  AppendMetric(text, "zvud_file_list_entries", "gauge", "Entries of the file list now published.",
               counts.ListEntries);
  AppendMetric(text, "zvud_file_list_bytes", "gauge", "Bytes of the file list now published.",
               counts.ListBytes);
  AppendMetric(text, "zvud_release_bytes", "gauge",
               "Bytes of the files in the file list now published.", counts.FileBytes);
  AppendMetric(text, "zvud_file_list_builds_total", "counter",
               "File lists built and published since zvud started.", counts.ListBuilds);
  AppendMetric(text, "zvud_file_list_build_failures_total", "counter",
               "Builds of a file list to publish that failed since zvud started.",
               counts.ListBuildFailures);
  AppendMetric(text, "zvud_file_list_build_seconds", "gauge",
               "Seconds the last build of the file list took.", counts.LastBuildSeconds);
  // Until a first list is published the value is 0, and time() minus it comes to decades. A rule
  // on the age of the list has to test for 0 first.
  AppendMetric(text, "zvud_file_list_published_timestamp_seconds", "gauge",
               "When the file list now served was published, in seconds since the epoch (0: "
               "none yet).",
               counts.ListPublishedAt);
  AppendMetric(text, "zvud_watch_active", "gauge",
               "1 while the service runs with its release folder watched, else 0.",
               uint64_t{sample.WatchActive ? 1u : 0u});
  AppendMetric(text, "zvud_folder_changes_pending", "gauge",
               "Changes seen in the release folder that no published file list holds yet.",
               sample.PendingChanges);
  // FolderMissing holds a number per release, 1 or 0, rather than a bool, so that AppendPerRelease
  // writes it as it writes counts.
  AppendPerRelease(text, "zvud_folder_missing", "gauge",
                   "1 while the release's folder is missing: its last list stays in force, and a "
                   "candidate never built from its folder reaches nobody.",
                   sample.FolderMissing);
  AppendMetric(text, "zvud_clients_current_list", "gauge",
               "Distinct client addresses that have received the file list now published.",
               counts.ClientsWithCurrentList);
  AppendRollout(text, sample);
  AppendTraffic(text, sample.Traffic);
  AppendMetricsPort(text, sample.MetricsPort);
  return text;
}

}  // namespace zv

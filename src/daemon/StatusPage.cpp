/*
 * Builds the status page as one HTML text from facts already gathered. TPageWriter appends the
 * head and then section after section to a single string, and the public text functions at the end
 * turn sizes, counts and durations into readable form. A section is opened, filled with rows and
 * closed. Values reach the page through Text, which escapes them, or through Row, which takes
 * ready HTML. The table of connections comes last, since it may take only the room the other
 * sections leave.
 */
#include "daemon/StatusPage.h"

#include <array>
#include <cstdio>

#include "settings/BudgetSettings.h"
#include "settings/IsoTime.h"
#include "text/DisplayText.h"

namespace zv {
namespace {

using namespace std::chrono;

// The style is part of the page, so the browser loads no second file. Colours are variables, and
// the dark scheme replaces just those. The class names here (ok, bad, dim, bar, wide, scroll, n,
// name) are written out again in the markup below, so a change of name has to be made in both
// places.
constexpr std::string_view kStyle = R"(
:root{color-scheme:light dark;--fg:#1d2330;--bg:#f4f5f7;--card:#fff;--line:#dde1e7;--dim:#667085;--ok:#1a7f37;--bad:#c62828;--bar:#2f6fdd}
@media (prefers-color-scheme:dark){:root{--fg:#e6e8ec;--bg:#14171c;--card:#1d2128;--line:#323843;--dim:#9aa3b2;--ok:#4cc36b;--bad:#ff6b6b;--bar:#5b8def}}
*{box-sizing:border-box}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Noto Sans","Noto Sans CJK SC",sans-serif;color:var(--fg);background:var(--bg)}
header{padding:14px 18px;border-bottom:1px solid var(--line);background:var(--card)}
header h1{margin:0;font-size:20px}
header p{margin:2px 0 0;color:var(--dim);overflow-wrap:anywhere}
main{display:grid;gap:14px;padding:14px;grid-template-columns:repeat(auto-fit,minmax(320px,1fr))}
section{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:12px 14px;min-width:0}
section.wide{grid-column:1/-1}
h2{margin:0 0 8px;font-size:16px}
dl{display:grid;grid-template-columns:max-content 1fr;gap:4px 14px;margin:0}
dt{color:var(--dim)}
dd{margin:0;overflow-wrap:anywhere;font-variant-numeric:tabular-nums}
.ok{color:var(--ok);font-weight:600}.bad{color:var(--bad);font-weight:600}.dim{color:var(--dim)}
.bar{height:8px;background:var(--line);border-radius:4px;margin-top:4px;overflow:hidden}
.bar span{display:block;height:100%;background:var(--bar)}
.scroll{overflow-x:auto}
table{border-collapse:collapse;width:100%;font-variant-numeric:tabular-nums}
th,td{text-align:left;padding:4px 8px;border-bottom:1px solid var(--line);white-space:nowrap}
td.name{white-space:normal;overflow-wrap:anywhere;min-width:12em}
th{color:var(--dim);font-weight:600}
td.n,th.n{text-align:right}
)";

// The space is for readers; a CSS width needs the percent sign right after the number and so calls
// SharePercentText itself.
std::string PercentText(uint32_t share) { return SharePercentText(share) + " %"; }

// A page under construction: the sections append to Html.
class TPageWriter {
 public:
  // Keeps a reference and no copy, so the facts must outlive the writer.
  explicit TPageWriter(const TStatusFacts& facts) : Facts(facts) {}

  std::string Page();

 private:
  void Head();
  void Service();
  void Release();
  void Watch();
  void Rollout();
  void Traffic();
  void Connections();
  std::string ClientRow(const TClientView& client) const;

  // Leaves a section and its list open for the rows, so each call needs a matching end. The title
  // goes in as HTML, unescaped.
  void Open(std::string_view title, bool wide = false);
  // Ends the list and the section together; Connections, which puts a table after its list, writes
  // its own end instead.
  void Close() { Html.append("</dl></section>\n"); }
  // One row of a section's list; `value` is HTML, `id` names it for tools.
  void Row(std::string_view label, std::string_view valueHtml, std::string_view id = {});
  // Escapes the value but not the label, which Row takes as HTML. Use this for text from settings,
  // folders or clients, and Row directly only for markup built here.
  void Text(std::string_view label, std::string_view text, std::string_view id = {}) {
    Row(label, HtmlEscaped(text), id);
  }
  std::string Ago(system_clock::time_point time) const;

  const TStatusFacts& Facts;
  // Holds all that is written so far; its length also decides how many connection rows still fit.
  std::string Html;
};

std::string TPageWriter::Page() {
  // An estimate that spares repeated growth, not a limit: 100 connections reserve 16384 + 40000 =
  // 56384 bytes, and a longer page simply grows.
  Html.reserve(16384 + Facts.TopClients.size() * 400);
  Head();
  Html.append("<main>\n");
  Service();
  Release();
  Watch();
  Rollout();
  Traffic();
  // Has to stay the last section: it measures the text before it to decide when to stop, and a
  // section added after it would have to fit into the room kept for the page's end.
  Connections();
  Html.append("</main>\n</body>\n</html>\n");
  // A member is not moved by a plain return, so the move saves copying the page. It leaves Html
  // without its text, so Page is good for one call per writer.
  return std::move(Html);
}

void TPageWriter::Head() {
  Html.append("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n");
  Html.append("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
  // The browser reloads the page by itself at this interval, without a script. The header further
  // down shows the same constant, so the two cannot differ.
  Html.append("<meta http-equiv=\"refresh\" content=\"")
      .append(std::to_string(kStatusRefreshSeconds))
      .append("\">\n<title>zvud ")
      .append(HtmlEscaped(Facts.Release.Folder))
      .append("</title>\n<style>")
      .append(kStyle)
      .append("</style>\n</head>\n<body>\n<header><h1>zvud ")
      .append(HtmlEscaped(Facts.Version))
      .append("</h1><p>")
      .append(HtmlEscaped(Facts.Release.Folder))
      .append(" · ")
      .append(HtmlEscaped(StatusTimeText(Facts.Now)))
      .append(" · refreshes every ")
      .append(std::to_string(kStatusRefreshSeconds))
      .append(" s</p></header>\n");
}

void TPageWriter::Open(std::string_view title, bool wide) {
  // A wide section spans all columns of the grid, which the table of connections needs.
  Html.append(wide ? "<section class=\"wide\"><h2>" : "<section><h2>")
      .append(title)
      .append("</h2><dl>\n");
}

void TPageWriter::Row(std::string_view label, std::string_view valueHtml, std::string_view id) {
  Html.append("<dt>").append(label).append("</dt><dd");
  // Rows without an id get no attribute at all, since an empty id is not valid HTML and could not
  // be looked up.
  if (!id.empty()) Html.append(" id=\"").append(id).append("\"");
  Html.append(">").append(valueHtml).append("</dd>\n");
}

std::string TPageWriter::Ago(system_clock::time_point time) const {
  // An instant after the reading, as when the clock was set back, counts as 0 and reads "0 s ago".
  // Ages are taken from Facts.Now and not from a fresh clock, so all ages on a page refer to the
  // same moment.
  return DurationText(floor<seconds>(std::max(Facts.Now - time, system_clock::duration(0)))) +
         " ago";
}

void TPageWriter::Service() {
  const TProcessFigures& process = Facts.Process;
  const auto started = TimeFromEpochSeconds(process.StartTime);
  Open("Service");
  Text("Version", Facts.Version, "version");
  // A start that lies after Now gives a negative span here, which DurationText shows as "0 s".
  Text("Up", DurationText(floor<seconds>(Facts.Now - started)), "uptime");
  Text("Started", StatusTimeText(started));
  Text("Status", Facts.Release.ServiceStatus, "service-status");
  Text("Memory", ByteSizeText(process.ResidentBytes), "memory");
  Text("Descriptors",
       GroupedNumber(process.OpenDescriptors) + " of " + GroupedNumber(process.MaxDescriptors),
       "descriptors");
  // The cast drops the fraction, so 59.9 seconds of processor time read "59 s".
  Text("Processor time", DurationText(seconds(static_cast<int64_t>(process.CpuSeconds))));
  Close();
}

void TPageWriter::Release() {
  const TActivityCounts& counts = Facts.Counts;
  Open("Release");
  Text("Folder", Facts.Release.Folder, "release-folder");
  // This row exists only while the folder is missing, so a tool can test for the id alone.
  if (Facts.Release.FolderMissing) {
    Row("Folder state", "<span class=\"bad\">missing: the last list stays in force</span>",
        "release-folder-missing");
  }
  Text("Version line", Facts.Release.VersionLine, "release-version-line");
  Text("Files", GroupedNumber(counts.ListEntries), "release-files");
  // The inner span puts the id around the exact number only, so a tool reads it without the
  // rounded size in brackets. Digits, commas and unit names hold nothing to escape, which is why
  // Row may take them directly.
  Row("Bytes", "<span id=\"release-bytes\">" + GroupedNumber(counts.FileBytes) + "</span> (" +
                   ByteSizeText(counts.FileBytes) + ")");
  Text("List", ByteSizeText(counts.ListBytes), "list-bytes");
  // A time of 0 means that no list has been published; it would otherwise appear as a date in
  // 1970.
  if (counts.ListPublishedAt > 0) {
    const auto published = TimeFromEpochSeconds(counts.ListPublishedAt);
    Text("Published", StatusTimeText(published) + ", " + Ago(published), "release-published");
  } else {
    Row("Published", "<span class=\"bad\">not yet</span>", "release-published");
  }
  char buildTime[32];
  // Printed to the millisecond, 1.23456 as "1.235 s"; snprintf cuts at the buffer's size, so an
  // unusually large number cannot overrun it.
  std::snprintf(buildTime, sizeof buildTime, "%.3f s", counts.LastBuildSeconds);
  Text("Last build took", buildTime, "build-seconds");
  Text("Builds", GroupedNumber(counts.ListBuilds) + " published, " +
                     GroupedNumber(counts.ListBuildFailures) + " failed");
  Text("Clients with this list", GroupedNumber(counts.ClientsWithCurrentList),
       "clients-current-list");
  Close();
}

void TPageWriter::Watch() {
  const TReleaseFacts& release = Facts.Release;
  Open("Watch");
  // Row is used for the coloured state because the markup is a fixed text; the values below go
  // through Text.
  Row("State",
      release.WatchActive ? "<span class=\"ok\">watching</span>"
                          : "<span class=\"bad\">not watching</span>",
      "watch-state");
  Text("Mode", release.WatchPolls ? "polling the folder" : "file system events", "watch-mode");
  Text("Changes not yet published", GroupedNumber(release.PendingChanges), "changes-pending");
  Close();
}

void TPageWriter::Rollout() {
  const TRolloutFacts& rollout = Facts.Rollout;
  const auto& clients = Facts.Counts.ClientsWithNewestList;
  Open("Rollout");
  // Both branches write the id "rollout-candidate", so it is on the page with and without a
  // candidate. The version, share and next step rows exist only with one.
  if (!rollout.HasCandidate()) {
    Row("Candidate", "<span class=\"dim\">none: every client gets the release</span>",
        "rollout-candidate");
  } else {
    const TRolloutSettings& settings = *rollout.Settings;
    Text("Candidate", PrintableText(settings.CandidatePath), "rollout-candidate");
    if (rollout.CandidateMissing) {
      Row("Candidate folder",
          "<span class=\"bad\">missing: its clients get the release until its list is "
          "built, or keep its last list</span>",
          "rollout-candidate-missing");
    }
    Text("Version", settings.CandidateVersion, "rollout-version");
    // The share appears twice, as text and as the width of the bar: 2500 basis points give "25 %"
    // and a bar filled to a quarter.
    Row("Share now", "<span id=\"rollout-share\">" + HtmlEscaped(PercentText(rollout.Share)) +
                         "</span><div class=\"bar\"><span style=\"width:" +
                         SharePercentText(rollout.Share) + "%\"></span></div>");
    Text("Next step",
         rollout.NextStep
             ? IsoTimeText(rollout.NextStep->Time) + ": " + PercentText(rollout.NextStep->Share)
             : std::string("none"),
         "rollout-next-step");
    if (!settings.First.empty()) Text("Always first", AddressPrefixesText(settings.First));
  }
  // Written in both cases, so the number of clients still on the candidate can be followed after
  // it was taken out of the settings.
  Text("Clients on the release", GroupedNumber(clients[static_cast<size_t>(TRelease::Current)]),
       "clients-current");
  Text("Clients on the candidate", GroupedNumber(clients[static_cast<size_t>(TRelease::Candidate)]),
       "clients-candidate");
  Close();
}

void TPageWriter::Traffic() {
  const TTrafficFigures& traffic = Facts.Traffic;
  const TBudgetSettings& budgets = traffic.Budgets;
  // A budget of 0 reads "none", so that it is not taken for a rate of zero bytes per second.
  const auto rate = [](uint64_t bytesPerSecond) {
    return bytesPerSecond == 0 ? std::string("none") : RateText(bytesPerSecond) + "/s";
  };
  Open("Budgets and transfers");
  Text("Server", rate(budgets.MaxRate), "budget-server");
  Text("One connection", rate(budgets.ClientRate), "budget-connection");
  for (const TSiteRate& site : budgets.Sites) {
    const std::string prefix = AddressPrefixesText({site.Prefix});
    // The prefix is escaped by hand because it goes into the label, which Text leaves as it is.
    // The lookup of the sent bytes uses the plain prefix, since that is the key of the counters.
    Text("Site " + HtmlEscaped(prefix),
         rate(site.Rate) + ", " + ByteSizeText(SiteSentBytes(traffic, prefix)) + " sent");
  }
  Text("Transfers at once",
       budgets.MaxTransfers == 0 ? std::string("no limit") : GroupedNumber(budgets.MaxTransfers),
       "max-transfers");
  Text("Transfers active", GroupedNumber(traffic.TransfersRunning), "transfers-active");
  Text("Transfers waiting", GroupedNumber(traffic.TransfersWaiting), "transfers-waiting");
  char wait[32];
  std::snprintf(wait, sizeof wait, "%.1f s", traffic.LongestWait.count());
  Text("Longest wait now", wait, "longest-wait");
  Close();
}

void TPageWriter::Connections() {
  Open("Connections", true);
  Text("Open", GroupedNumber(Facts.Connections), "connections-open");
  Text("Accepted since start", GroupedNumber(Facts.Counts.ConnectionsAccepted));
  Text("Sent since start", ByteSizeText(Facts.Counts.SentBytes), "sent-bytes");
  // The list ends here because a paragraph and a table follow inside the same section. Close would
  // end the list a second time, so both ways out of this method write the end of the section
  // themselves.
  Html.append("</dl>\n");
  if (Facts.TopClients.empty()) {
    Html.append("<p class=\"dim\">No client is connected.</p></section>\n");
    return;
  }
  // The rows stop short of the page's bound, whatever the names hold.
  std::string rows;
  size_t shown = 0;
  for (const TClientView& client : Facts.TopClients) {
    // The rows are collected apart, because the sentence above the table needs their number first.
    // The test therefore adds both lengths. It runs before each row, so the last one may pass the
    // 224 KiB mark and use part of the 32 KiB kept free behind it.
    if (Html.size() + rows.size() >= kStatusRowsEnd) break;
    rows.append(ClientRow(client));
    ++shown;
  }
  Html.append("<p class=\"dim\">The ")
      .append(std::to_string(shown))
      .append(" that received most bytes")
      .append(shown < Facts.TopClients.size() ? " (more would pass the page's size)" : "")
      .append(":</p>\n<div class=\"scroll\"><table id=\"clients\">\n")
      .append(
          "<tr><th class=\"n\">#</th><th>Address</th><th>Since</th><th class=\"n\">Bytes "
          "sent</th><th>Last request</th><th>Release</th></tr>\n")
      .append(rows)
      .append("</table></div></section>\n");
}

std::string TPageWriter::ClientRow(const TClientView& client) const {
  // The cell is put together as plain text and escaped once when the row is written; escaping the
  // name here as well would show its entities to the reader.
  std::string request = "none yet";
  if (client.LastRequestKind) {
    request = *client.LastRequestKind == TRequestKind::List
                  ? "the list"
                  : "file " + ShownText(client.LastRequestName);
    // The time belongs to a request, so "none yet" stays without one.
    request += ", " + Ago(client.LastRequestAt);
  }
  // "(older list)" is added only for a client that has a release but not its current list; one
  // without a release reads "none yet".
  const std::string release = client.Release ? std::string(ReleaseName(*client.Release)) +
                                                   (client.HasCurrentList ? "" : " (older list)")
                                             : std::string("none yet");
  std::string row = "<tr><td class=\"n\">";
  // Text fields are escaped after they are cut, so the cut cannot fall inside an entity. The two
  // numbers go in directly.
  row.append(std::to_string(client.Connection))
      .append("</td><td>")
      .append(HtmlEscaped(ShownText(PrintableText(client.Client))))
      .append("</td><td>")
      .append(HtmlEscaped(StatusTimeText(client.ConnectedSince)))
      .append("</td><td class=\"n\">")
      .append(ByteSizeText(client.BytesSent))
      .append("</td><td class=\"name\">")
      .append(HtmlEscaped(request))
      .append("</td><td>")
      .append(HtmlEscaped(release))
      .append("</td></tr>\n");
  return row;
}

}  // namespace

std::string ByteSizeText(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  constexpr std::array<std::string_view, 6> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Divides until the value is below 1024: 5242880 bytes are 5120 KiB, then 5.0 MiB. The second
  // condition keeps the index inside the table, so the largest 64-bit number stays at 16.0 EiB.
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ", value);
  return text + std::string(kUnits[unit]);
}

std::string GroupedNumber(uint64_t value) {
  std::string digits = std::to_string(value);
  // Works from the right, so an inserted comma does not shift the places still to come: 1234567
  // becomes 1234,567 and then 1,234,567. The position is signed because it drops below zero for
  // short numbers; with three digits it starts at 0 and nothing is inserted.
  for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<size_t>(at), ",");
  }
  return digits;
}

std::string DurationText(seconds duration) {
  // Negative durations are shown as 0, so callers may pass the plain difference of two clock
  // readings.
  const int64_t total = std::max<int64_t>(0, duration.count());
  const int64_t days = total / 86400, hours = total / 3600 % 24, minutes = total / 60 % 60,
                secs = total % 60;
  // Only the two largest units are shown and the rest is dropped, not rounded: 93784 seconds are 1
  // day, 2 hours, 3 minutes and 4 seconds and read "1 d 2 h". A zero second unit stays, so 3600
  // reads "1 h 0 min".
  if (days > 0) return std::to_string(days) + " d " + std::to_string(hours) + " h";
  if (hours > 0) return std::to_string(hours) + " h " + std::to_string(minutes) + " min";
  if (minutes > 0) return std::to_string(minutes) + " min " + std::to_string(secs) + " s";
  return std::to_string(secs) + " s";
}

// The writer lives for this one expression, so its reference to the facts cannot outlast them.
std::string StatusPage(const TStatusFacts& facts) { return TPageWriter(facts).Page(); }

}  // namespace zv

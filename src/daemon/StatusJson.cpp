/*
 * Writes the gathered facts as one JSON object. StatusJson opens the root and passes a single
 * TJsonWriter through the Write functions in turn; each closes what it opens, so the next one
 * writes at the root again. The order of the calls is the order of the keys. The connections come
 * last because their rows are held back by the length of the text written before them.
 */
#include "daemon/StatusJson.h"

#include <algorithm>
#include <array>

#include "settings/IsoTime.h"
#include "text/DisplayText.h"
#include "text/JsonText.h"

namespace zv {
namespace {

using namespace std::chrono;

// Keeps the fraction of a second, since the start time it is compared with is a double too.
double SecondsSinceEpoch(system_clock::time_point time) {
  return duration<double>(time.time_since_epoch()).count();
}

// Turns basis points into percent: 2550 becomes 25.5.
double Percent(uint32_t share) { return static_cast<double>(share) / 100.0; }

void WriteProcess(TJsonWriter& json, const TStatusFacts& facts) {
  const TProcessFigures& process = facts.Process;
  // The uptime is the difference of two wall clock times, so it is held at 0 for a clock that was
  // set back behind the start.
  json.BeginObject("process")
      .Number("start_time_seconds", process.StartTime)
      .String("started", StatusTimeText(TimeFromEpochSeconds(process.StartTime)))
      .Number("uptime_seconds", std::max(0.0, SecondsSinceEpoch(facts.Now) - process.StartTime))
      .Number("cpu_seconds", process.CpuSeconds)
      .Number("resident_memory_bytes", process.ResidentBytes)
      .Number("open_fds", process.OpenDescriptors)
      .Number("max_fds", process.MaxDescriptors)
      .EndObject();
}

// Writes two objects at the root, "release" and "watch". The texts and flags come from the release
// facts, the sizes, times and build counts from the activity counters.
void WriteRelease(TJsonWriter& json, const TStatusFacts& facts) {
  const TReleaseFacts& release = facts.Release;
  const TActivityCounts& counts = facts.Counts;
  json.BeginObject("release")
      .String("folder", release.Folder)
      .Bool("folder_missing", release.FolderMissing)
      .String("version_line", release.VersionLine)
      .Number("files", counts.ListEntries)
      .Number("bytes", counts.FileBytes)
      .Number("list_bytes", counts.ListBytes)
      .Number("published_timestamp_seconds", counts.ListPublishedAt)
      .Number("build_seconds", counts.LastBuildSeconds)
      .Number("builds", counts.ListBuilds)
      .Number("build_failures", counts.ListBuildFailures)
      .Number("clients_current_list", counts.ClientsWithCurrentList)
      .EndObject();
  json.BeginObject("watch")
      .Bool("active", release.WatchActive)
      .String("mode", release.WatchPolls ? "poll" : "events")
      .Number("changes_pending", release.PendingChanges)
      .String("service_status", release.ServiceStatus)
      .EndObject();
}

void WritePerRelease(TJsonWriter& json, std::string_view key,
                     const std::array<uint64_t, kReleaseCount>& values) {
  json.BeginObject(key);
  // Both releases are written even when their count is 0, so a script finds the same two keys with
  // or without a candidate. The enum value is the index into the array.
  for (const TRelease release : {TRelease::Current, TRelease::Candidate}) {
    json.Number(ReleaseName(release), values[static_cast<size_t>(release)]);
  }
  json.EndObject();
}

void WriteRollout(TJsonWriter& json, const TStatusFacts& facts) {
  const TRolloutFacts& rollout = facts.Rollout;
  // The share is there without a candidate too (0), as /metrics has it.
  json.BeginObject("rollout")
      .Bool("candidate_active", rollout.HasCandidate())
      .Number("share_percent", Percent(rollout.Share));
  // The keys in this block are left out without a candidate. With one, "next_step" is always there
  // and is null once no step is to come, so a script can tell a missing candidate from a finished
  // schedule.
  if (rollout.HasCandidate()) {
    const TRolloutSettings& settings = *rollout.Settings;
    json.String("candidate", PrintableText(settings.CandidatePath))
        .Bool("candidate_missing", rollout.CandidateMissing)
        .String("candidate_version", settings.CandidateVersion)
        .String("first", AddressPrefixesText(settings.First));
    if (rollout.NextStep) {
      json.BeginObject("next_step")
          .String("time", IsoTimeText(rollout.NextStep->Time))
          .Number("share_percent", Percent(rollout.NextStep->Share))
          .EndObject();
    } else {
      json.Null("next_step");
    }
  }
  // These counts stand outside the block above but still inside "rollout", so they are there
  // without a candidate as well.
  WritePerRelease(json, "clients_newest_list", facts.Counts.ClientsWithNewestList);
  WritePerRelease(json, "list_replies", facts.Counts.ListReplies);
  json.EndObject();
}

void WriteTraffic(TJsonWriter& json, const TTrafficFigures& traffic) {
  const TBudgetSettings& budgets = traffic.Budgets;
  json.BeginObject("traffic")
      .Number("max_rate_bytes_per_second", budgets.MaxRate)
      .Number("client_rate_bytes_per_second", budgets.ClientRate)
      .BeginArray("sites");
  for (const TSiteRate& site : budgets.Sites) {
    // The prefix text is both the name shown and the key SiteSentBytes looks up, so it has to be
    // spelled as the byte counters spell it. A site without counted bytes gets 0.
    const std::string prefix = AddressPrefixesText({site.Prefix});
    json.BeginObject()
        .String("site", prefix)
        .Number("rate_bytes_per_second", site.Rate)
        .Number("sent_bytes", SiteSentBytes(traffic, prefix))
        .EndObject();
  }
  // Bytes counted under kOtherSite stand beside the array, because that entry has no prefix and no
  // rate of its own.
  json.EndArray()
      .Number("other_sent_bytes", SiteSentBytes(traffic, kOtherSite))
      .Number("max_transfers", uint64_t{budgets.MaxTransfers})
      .Number("transfers_active", uint64_t{traffic.TransfersRunning})
      .Number("transfers_waiting", uint64_t{traffic.TransfersWaiting})
      .Number("longest_wait_seconds", traffic.LongestWait.count())
      .EndObject();
}

void WriteRequests(TJsonWriter& json, const TActivityCounts& counts) {
  json.BeginObject("requests");
  for (const TRequestKind kind : {TRequestKind::List, TRequestKind::File}) {
    json.BeginObject(kind == TRequestKind::List ? "list" : "file");
    const auto& codes = counts.Requests[static_cast<size_t>(kind)];
    // The position in the array is the reply code and becomes the key, so codes[2] is written as
    // "2". Codes that never occurred are written with 0.
    for (size_t code = 0; code < codes.size(); ++code) {
      json.Number(std::to_string(code), codes[code]);
    }
    json.EndObject();
  }
  // "requests" is closed first, so "sent_bytes" becomes a key of the root and is not split by
  // request kind.
  json.EndObject().Number("sent_bytes", counts.SentBytes);
}

// Writes one element of the "most_bytes" array. A client that has asked for nothing yet has null
// for "last_request", and one without a release has null for "release"; the keys themselves stay.
void WriteClient(TJsonWriter& json, const TClientView& client) {
  json.BeginObject()
      .Number("connection", client.Connection)
      .String("address", ShownText(PrintableText(client.Client)))
      .String("since", StatusTimeText(client.ConnectedSince))
      .Number("bytes_sent", client.BytesSent);
  if (client.LastRequestKind) {
    json.BeginObject("last_request")
        .String("command", *client.LastRequestKind == TRequestKind::List ? "list" : "file")
        .String("name", ShownText(client.LastRequestName))
        .String("at", StatusTimeText(client.LastRequestAt))
        .EndObject();
  } else {
    json.Null("last_request");
  }
  if (client.Release) {
    json.String("release", ReleaseName(*client.Release));
  } else {
    json.Null("release");
  }
  json.Bool("has_newest_list", client.HasCurrentList).EndObject();
}

void WriteConnections(TJsonWriter& json, const TStatusFacts& facts) {
  json.BeginObject("connections")
      .Number("open", facts.Connections)
      .Number("accepted", facts.Counts.ConnectionsAccepted)
      .BeginArray("most_bytes");
  // The rows stop short of the text's bound, whatever the names hold.
  size_t shown = 0;
  for (const TClientView& client : facts.TopClients) {
    // The length is tested before a row, not after, so the last row may run past the mark. The
    // mark is 224 KiB and the bound 256 KiB: a row started one byte below the mark still has 32
    // KiB for itself and the closing text.
    if (json.Text().size() >= kStatusRowsEnd) break;
    WriteClient(json, client);
    ++shown;
  }
  // Counts the gathered connections that found no room: 100 gathered and 97 written gives 3.
  // Connections beyond the number GatherStatus was asked for are not in it.
  json.EndArray().Number("most_bytes_left_out", facts.TopClients.size() - shown).EndObject();
}

}  // namespace

std::string StatusJson(const TStatusFacts& facts) {
  TJsonWriter json;
  // The root stays open across all the calls below and is closed after the last one; the text is
  // complete only then.
  json.BeginObject().String("version", facts.Version).String("now", StatusTimeText(facts.Now));
  WriteProcess(json, facts);
  WriteRelease(json, facts);
  WriteRollout(json, facts);
  WriteTraffic(json, facts.Traffic);
  WriteRequests(json, facts.Counts);
  WriteConnections(json, facts);
  json.EndObject();
  return json.Text() + "\n";
}

}  // namespace zv

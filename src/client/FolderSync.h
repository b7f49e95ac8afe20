#pragma once

// Making a local folder equal to the published release, and comparing the two.
//
// A plan compares every list entry with the local copy first. Sync then fetches
// what differs over the one connection it is given, a window of requests ahead
// of the replies, writes each file under a temporary name and renames it into
// place only when its size and digest match the list. An entry whose path would
// lead outside the folder is refused; one that cannot be fetched as a file (a
// folder, a link to one, no digest) is skipped; neither stops the others. A
// TClientError stops the run: the connection is lost.
//
// Report lines go to the report stream, one per event. The plan points into the
// list it was made from. Runs on the caller's thread alone; no lock.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "client/FileList.h"
#include "client/LocalTree.h"
#include "client/Progress.h"
#include "client/UpdateClient.h"

namespace zv {

enum class TPlanAction { UpToDate, Fetch, Skip, Refuse };

struct TPlannedEntry {
  const TListEntry* Entry = nullptr;
  std::vector<std::string> Levels;  // below the local folder, when not refused
  TPlanAction Action = TPlanAction::UpToDate;
  TLocalState State = TLocalState::Same;  // Missing or Differs, for Fetch
  std::string Why;                        // for Skip and Refuse
};

struct TSyncPlan {
  std::vector<TPlannedEntry> Entries;  // in list order
  // Local files that the list does not name, relative with "/" between levels,
  // sorted; only when asked for. Whatever lies at or below a skipped entry's path
  // is the release's and never counts.
  std::vector<std::string> Extra;
  // Folders that hold a listed path, relative, sorted: a delete leaves them.
  std::vector<std::string> KeptFolders;
  std::vector<std::string> SkippedPaths;  // relative, in list order
  uint64_t FetchBytes = 0;
};

TSyncPlan PlanSync(const TFileList& list, const TLocalTree& tree, bool withExtra);

struct TSyncOptions {
  bool Delete = false;  // remove the plan's extra files, then folders left empty
  bool DryRun = false;  // report what would be done, change nothing
  size_t Window = 16;   // file requests sent ahead of their replies
};

// For a dry run, what would have been fetched and deleted.
struct TSyncCounts {
  size_t Fetched = 0;
  uint64_t FetchedBytes = 0;
  size_t UpToDate = 0;
  size_t Skipped = 0;
  size_t Refused = 0;
  size_t Failed = 0;
  size_t Deleted = 0;
};

// `client` has no request open. Report lines: "fetched PATH (N bytes)",
// "deleted PATH", "skipped PATH: why", "refused PATH: why", "failed PATH: why",
// and "would fetch" / "would delete" for a dry run.
TSyncCounts RunSync(TUpdateClient& client, const TSyncPlan& plan, const TLocalTree& tree,
                    const TSyncOptions& options, std::ostream& report, TProgress& progress);

struct TVerifyCounts {
  size_t Same = 0;
  size_t Missing = 0;
  size_t Differing = 0;
  size_t Skipped = 0;
  size_t Refused = 0;
  size_t Extra = 0;
};

// Report lines: "missing PATH", "differs PATH", "extra PATH", "skipped PATH: why",
// "refused PATH: why".
TVerifyCounts ReportVerify(const TSyncPlan& plan, std::ostream& report);

}  // namespace zv

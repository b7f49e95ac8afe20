#include "client/FolderSync.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "client/ClientError.h"
#include "client/ReplacementFile.h"
#include "digest/FileDigestQueue.h"
#include "digest/MD5.h"
#include "protocol/WireName.h"
#include "text/DisplayText.h"

namespace zv {
namespace fs = std::filesystem;

namespace {

bool AtOrBelow(const std::string& path, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&path](const std::string& root) {
    return path == root || (path.starts_with(root) && path[root.size()] == '/');
  });
}

void AddFolders(const std::vector<std::string>& levels, std::set<std::string>& folders) {
  std::string folder;
  for (size_t i = 0; i + 1 < levels.size(); ++i) {
    folder += (i > 0 ? "/" : "") + levels[i];
    folders.insert(folder);
  }
}

// Plans one entry as far as its local shape decides; an entry whose local file
// has the listed size gets that file's path in `file`, and its digest decides.
TPlannedEntry PlanEntry(const TListEntry& entry, const TLocalTree& tree, fs::path& file) {
  TPlannedEntry planned;
  planned.Entry = &entry;
  TWireName local = WireNameLevels(entry.NameCp936);
  if (!local.Refusal.empty()) {
    planned.Action = TPlanAction::Refuse;
    planned.Why = "it would lead outside the folder (" + local.Refusal + ")";
    return planned;
  }
  planned.Levels = std::move(local.Levels);
  planned.Why = WhyNotFetchable(entry);
  if (!planned.Why.empty()) {
    planned.Action = TPlanAction::Skip;
    return planned;
  }
  planned.State = tree.CompareShape(planned.Levels, entry.Size, file);
  planned.Action = planned.State == TLocalState::Same ? TPlanAction::UpToDate : TPlanAction::Fetch;
  return planned;
}

// The local files of the listed size, digested together, the largest first:
// each whose digest differs from the list's is fetched.
void CompareDigests(std::vector<TPlannedEntry>& entries, const std::vector<fs::path>& files) {
  std::vector<size_t> candidates;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!files[i].empty()) candidates.push_back(i);
  }
  std::vector<std::string> paths;
  paths.reserve(candidates.size());
  for (const size_t i : candidates) paths.push_back(files[i].string());
  std::vector<TSizedPath> sized;
  sized.reserve(paths.size());
  for (size_t k = 0; k < paths.size(); ++k) {
    sized.push_back({&paths[k], static_cast<uint32_t>(entries[candidates[k]].Entry->Size)});
  }
  const std::vector<TContentDigest> digests = DigestLargestFirst(sized, 0);
  for (size_t k = 0; k < candidates.size(); ++k) {
    TPlannedEntry& planned = entries[candidates[k]];
    if (digests[k].Digest == planned.Entry->Digest) continue;
    planned.State = TLocalState::Differs;
    planned.Action = TPlanAction::Fetch;
  }
}

// One sync: the counts and the report of it.
class TSyncRun {
 public:
  TSyncRun(TUpdateClient& client, const TSyncPlan& plan, const TLocalTree& tree,
           const TSyncOptions& options, std::ostream& report, TProgress& progress)
      : Client(client),
        Plan(plan),
        Tree(tree),
        Options(options),
        Report(report),
        Progress(progress) {}

  TSyncCounts Run() {
    std::vector<const TPlannedEntry*> fetches = NoteEntries();
    if (Options.Delete) {
      // Before the fetches: an extra file may stand where a listed folder belongs.
      DeleteExtra();
      if (!Options.DryRun) DeleteEmptyFolders();
    }
    if (Options.DryRun) {
      for (const TPlannedEntry* planned : fetches) {
        Line() << "would fetch " << PathOf(*planned) << " (" << SizeOf(*planned) << " bytes)\n";
        ++Counts.Fetched;
        Counts.FetchedBytes += SizeOf(*planned);
      }
    } else {
      FetchAll(fetches);
    }
    return Counts;
  }

 private:
  static std::string PathOf(const TPlannedEntry& planned) {
    return PrintableText(planned.Entry->Path);
  }
  static uint32_t SizeOf(const TPlannedEntry& planned) {
    return static_cast<uint32_t>(planned.Entry->Size);
  }

  // The report stream, with the progress bar out of the way.
  std::ostream& Line() {
    Progress.Interrupt();
    return Report;
  }

  void Fail(const std::string& path, const std::string& why) {
    Line() << "failed " << path << ": " << why << "\n";
    ++Counts.Failed;
  }

  // Counts what needs no transfer and returns what does.
  std::vector<const TPlannedEntry*> NoteEntries() {
    std::vector<const TPlannedEntry*> fetches;
    for (const TPlannedEntry& planned : Plan.Entries) {
      switch (planned.Action) {
        case TPlanAction::UpToDate:
          ++Counts.UpToDate;
          break;
        case TPlanAction::Skip:
          Line() << "skipped " << PathOf(planned) << ": " << planned.Why << "\n";
          ++Counts.Skipped;
          break;
        case TPlanAction::Refuse:
          Line() << "refused " << PathOf(planned) << ": " << planned.Why << "\n";
          ++Counts.Refused;
          break;
        case TPlanAction::Fetch:
          if (planned.Entry->Size < 0) {
            Fail(PathOf(planned), "2 GiB or more; the server does not send such files");
          } else {
            fetches.push_back(&planned);
          }
          break;
      }
    }
    return fetches;
  }

  void DeleteExtra() {
    for (const std::string& path : Plan.Extra) {
      std::error_code error;
      if (!Options.DryRun) fs::remove(Tree.RootPath() / path, error);
      if (error) {
        Fail(PrintableText(path), "cannot delete it: " + error.message());
        continue;
      }
      Line() << (Options.DryRun ? "would delete " : "deleted ") << PrintableText(path) << "\n";
      ++Counts.Deleted;
    }
  }

  void DeleteEmptyFolders() {
    for (const std::string& folder : Tree.FoldersDeepestFirst()) {
      if (std::binary_search(Plan.KeptFolders.begin(), Plan.KeptFolders.end(), folder) ||
          AtOrBelow(folder, Plan.SkippedPaths)) {
        continue;
      }
      std::error_code error;
      if (fs::is_empty(Tree.RootPath() / folder, error) && !error &&
          fs::remove(Tree.RootPath() / folder, error)) {
        Line() << "deleted " << PrintableText(folder) << "/\n";
      }
    }
  }

  void FetchAll(const std::vector<const TPlannedEntry*>& fetches) {
    const size_t window = std::max<size_t>(Options.Window, 1);
    size_t next = 0;
    for (size_t i = 0; i < fetches.size(); ++i) {
      for (; next < fetches.size() && next - i < window; ++next) {
        Client.RequestFile(fetches[next]->Entry->NameCp936);
      }
      FetchOne(*fetches[i]);
    }
  }

  void FetchOne(const TPlannedEntry& planned) {
    const std::string path = PathOf(planned);
    std::optional<TReplacementFile> file;
    const auto open = [&] {
      if (!file) file.emplace(Tree.MakeFolderFor(planned.Levels), planned.Levels.back());
    };
    TFileReply reply;
    try {
      reply = Client.ReceiveFile([&](std::string_view bytes) {
        Progress.Advance(bytes.size(), path);
        open();
        file->Write(bytes);
      });
      if (!reply.Found) return Fail(path, "the server says: " + reply.ErrorText);
      open();
      const std::string why = Mismatch(*planned.Entry, reply.Size, file->TemporaryPath());
      if (!why.empty()) return Fail(path, why);
      file->Commit();
    } catch (const TClientError&) {
      throw;
    } catch (const std::exception& error) {
      return Fail(path, error.what());
    }
    Line() << "fetched " << path << " (" << reply.Size << " bytes)\n";
    ++Counts.Fetched;
    Counts.FetchedBytes += reply.Size;
  }

  static std::string Mismatch(const TListEntry& entry, uint32_t size, const fs::path& content) {
    if (static_cast<int32_t>(size) != entry.Size) {
      return "the server sent " + std::to_string(size) + " bytes, the list says " +
             std::to_string(entry.Size);
    }
    if (MD5File(content.string()) != entry.Digest) {
      return "the content that came does not match the list's digest";
    }
    return {};
  }

  TUpdateClient& Client;
  const TSyncPlan& Plan;
  const TLocalTree& Tree;
  const TSyncOptions& Options;
  std::ostream& Report;
  TProgress& Progress;
  TSyncCounts Counts;
};

}  // namespace

TSyncPlan PlanSync(const TFileList& list, const TLocalTree& tree, bool withExtra) {
  TSyncPlan plan;
  std::set<std::string> listed;
  std::set<std::string> keptFolders;
  std::vector<fs::path> files(list.Entries.size());
  for (size_t i = 0; i < list.Entries.size(); ++i) {
    plan.Entries.push_back(PlanEntry(list.Entries[i], tree, files[i]));
  }
  CompareDigests(plan.Entries, files);
  for (const TPlannedEntry& planned : plan.Entries) {
    const TListEntry& entry = *planned.Entry;
    AddFolders(planned.Levels, keptFolders);
    if (planned.Action == TPlanAction::Skip) plan.SkippedPaths.push_back(entry.Path);
    if (planned.Action == TPlanAction::UpToDate || planned.Action == TPlanAction::Fetch) {
      listed.insert(entry.Path);
    }
    if (planned.Action == TPlanAction::Fetch) plan.FetchBytes += static_cast<uint32_t>(entry.Size);
  }
  plan.KeptFolders.assign(keptFolders.begin(), keptFolders.end());
  if (!withExtra) return plan;
  for (std::string& path : tree.NonFolders()) {
    if (!listed.contains(path) && !AtOrBelow(path, plan.SkippedPaths)) {
      plan.Extra.push_back(std::move(path));
    }
  }
  std::sort(plan.Extra.begin(), plan.Extra.end());
  return plan;
}

TSyncCounts RunSync(TUpdateClient& client, const TSyncPlan& plan, const TLocalTree& tree,
                    const TSyncOptions& options, std::ostream& report, TProgress& progress) {
  return TSyncRun(client, plan, tree, options, report, progress).Run();
}

TVerifyCounts ReportVerify(const TSyncPlan& plan, std::ostream& report) {
  TVerifyCounts counts;
  for (const TPlannedEntry& planned : plan.Entries) {
    const std::string path = PrintableText(planned.Entry->Path);
    switch (planned.Action) {
      case TPlanAction::UpToDate:
        ++counts.Same;
        break;
      case TPlanAction::Fetch:
        if (planned.State == TLocalState::Missing) {
          report << "missing " << path << "\n";
          ++counts.Missing;
        } else {
          report << "differs " << path << "\n";
          ++counts.Differing;
        }
        break;
      case TPlanAction::Skip:
        report << "skipped " << path << ": " << planned.Why << "\n";
        ++counts.Skipped;
        break;
      case TPlanAction::Refuse:
        report << "refused " << path << ": " << planned.Why << "\n";
        ++counts.Refused;
        break;
    }
  }
  for (const std::string& path : plan.Extra) report << "extra " << PrintableText(path) << "\n";
  counts.Extra = plan.Extra.size();
  return counts;
}

}  // namespace zv

#include "catalog/CommonUnit.h"

#include <algorithm>
#include <array>
#include <optional>

#include "catalog/FileDigests.h"
#include "catalog/ReleaseWalk.h"
#include "net/TcpKeepAlive.h"
#include "platform/Process.h"
#include "protocol/FileListText.h"

namespace zv {
namespace {

// The name the list gives the file: cut by position, as FileEntryLine says.
std::string ListNameOf(const TZVFileObject& record, const std::string& root) {
  const std::string_view name(record.FileName);
  return ListPathOf(name.substr(std::min(name.size(), root.size() + 1)));
}

// The size up to which files are kept: the smallest files first, as many as fit
// `budget` bytes together, since a file served from memory saves the same work
// whatever its size. Sizes are counted by the KiB, so no sort is needed.
size_t KeptSizeLimit(const std::vector<TListedFile>& files, size_t budget) {
  constexpr size_t kKiB = 1024;
  std::array<size_t, kKeptFileLimit / kKiB + 1> bytesByKiB{};
  for (const TListedFile& file : files) {
    const auto size = static_cast<size_t>(file.Stamp.Size);
    if (file.HasContent && size > 0 && size <= kKeptFileLimit) bytesByKiB[size / kKiB] += size;
  }
  size_t total = 0;
  for (size_t kib = 0; kib < bytesByKiB.size(); ++kib) {
    total += bytesByKiB[kib];
    // The files of the KiB sizes below this one fit; under 1 KiB, as many as do.
    if (total > budget) return kib == 0 ? kKiB - 1 : kib * kKiB - 1;
  }
  return kKeptFileLimit;
}

// Digests the files with content into their records; when it keeps bytes,
// returns those of each file (null where none), else nothing.
std::vector<TKeptBytes> DigestListedFiles(std::vector<TListedFile>& files,
                                          const TScanOptions& options) {
  std::vector<TDigestJob> jobs;
  for (const TListedFile& file : files) {
    if (file.HasContent) jobs.push_back(TDigestJob{&file.Record.FileName, file.Stamp, {}, {}});
  }
  if (options.Progress) options.Progress->Done.fetch_add(files.size() - jobs.size());
  std::optional<TContentKeeper> keeper;
  if (options.Kept && options.Cache && options.Cache->Budget().Limit() > 0) {
    TKeptBudget& budget = options.Cache->Budget();
    keeper.emplace(budget, KeptSizeLimit(files, budget.Limit()));
  }
  DigestFiles(jobs, options.Cache, WorkerThreads(options.Threads), options.Stop,
              options.Progress ? &options.Progress->Done : nullptr, keeper ? &*keeper : nullptr);
  std::vector<TKeptBytes> kept(keeper ? files.size() : 0);
  auto job = jobs.begin();
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i].HasContent) continue;
    if (options.Report && !job->Trusted && !job->Digest.empty()) {
      options.Report->SettledBy = std::max(options.Report->SettledBy, SettlesAt(job->Stamp));
    }
    files[i].Record.MD5 = std::move(job->Digest);
    if (keeper) kept[i] = std::move(job->Content);
    ++job;
  }
  return kept;
}

// The entry line of `record` whose list name is `line` already.
std::string EntryLineOf(std::string line, const TZVFileObject& record) {
  line.reserve(line.size() + record.MD5.size() + 26);
  line += '|';
  line += std::to_string(record.Size);
  line += '|';
  line += record.MD5;
  line += '|';
  line += std::to_string(record.Attr);
  return line;
}

}  // namespace

std::string FileEntryLine(const TZVFileObject& record, const std::string& root) {
  return EntryLineOf(ListNameOf(record, root), record);
}

void ScanReleaseFolder(const std::string& root, const std::string& folder,
                       std::vector<std::string>& lines, const TScanOptions& options) {
  const THostFolderSource hostSource;
  TWalkResult walk = WalkRelease(root, folder, options.Source ? *options.Source : hostSource,
                                 WorkerThreads(options.Threads), options.Stop,
                                 options.Progress ? &options.Progress->Found : nullptr);
  const std::vector<TKeptBytes> kept = DigestListedFiles(walk.Files, options);
  if (options.Stop.stop_requested()) throw TScanAbandoned();
  lines.reserve(lines.size() + walk.Files.size());
  if (!kept.empty())
    options.Kept->reserve(static_cast<size_t>(std::count_if(
        kept.begin(), kept.end(), [](const TKeptBytes& bytes) { return bytes != nullptr; })));
  for (size_t i = 0; i < walk.Files.size(); ++i) {
    const TListedFile& file = walk.Files[i];
    std::string name = ListNameOf(file.Record, root);
    // Named only with the digest its line gives: a client is served exactly that.
    if (i < kept.size() && kept[i] && kept[i]->Digest() == file.Record.MD5) {
      (*options.Kept)[name] = kept[i];
    }
    lines.push_back(EntryLineOf(std::move(name), file.Record));
  }
  if (TScanReport* report = options.Report) {
    report->Files += walk.Files.size();
    for (const TListedFile& file : walk.Files)
      report->Bytes += file.HasContent ? file.Stamp.Size : 0;
    report->SkippedNames.insert(report->SkippedNames.end(), walk.SkippedNames.begin(),
                                walk.SkippedNames.end());
  }
}

void SetKeepAlive(int socket) { SetTcpKeepAlive(socket); }

}  // namespace zv

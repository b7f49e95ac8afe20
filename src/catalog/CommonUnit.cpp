#include "catalog/CommonUnit.h"

#include <algorithm>

#include "catalog/FileDigests.h"
#include "catalog/ReleaseWalk.h"
#include "net/TcpKeepAlive.h"
#include "platform/Process.h"
#include "protocol/FileListText.h"

namespace zv {
namespace {

void DigestListedFiles(std::vector<TListedFile>& files, const TScanOptions& options) {
  std::vector<TDigestJob> jobs;
  for (const TListedFile& file : files) {
    if (file.HasContent) jobs.push_back(TDigestJob{&file.Record.FileName, file.Stamp, {}});
  }
  if (options.Progress) options.Progress->Done.fetch_add(files.size() - jobs.size());
  DigestFiles(jobs, options.Cache, WorkerThreads(options.Threads), options.Stop,
              options.Progress ? &options.Progress->Done : nullptr);
  auto job = jobs.begin();
  for (TListedFile& file : files) {
    if (file.HasContent) file.Record.MD5 = std::move((job++)->Digest);
  }
}

}  // namespace

std::string FileEntryLine(const TZVFileObject& record, const std::string& root) {
  const std::string_view name(record.FileName);
  std::string line = ListPathOf(name.substr(std::min(name.size(), root.size() + 1)));
  line.reserve(line.size() + record.MD5.size() + 26);
  line += '|';
  line += std::to_string(record.Size);
  line += '|';
  line += record.MD5;
  line += '|';
  line += std::to_string(record.Attr);
  return line;
}

void ScanReleaseFolder(const std::string& root, const std::string& folder,
                       std::vector<std::string>& lines, const TScanOptions& options) {
  const THostFolderSource hostSource;
  TWalkResult walk = WalkRelease(root, folder, options.Source ? *options.Source : hostSource,
                                 WorkerThreads(options.Threads), options.Stop,
                                 options.Progress ? &options.Progress->Found : nullptr);
  DigestListedFiles(walk.Files, options);
  if (options.Stop.stop_requested()) throw TScanAbandoned();
  lines.reserve(lines.size() + walk.Files.size());
  for (const TListedFile& file : walk.Files) lines.push_back(FileEntryLine(file.Record, root));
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

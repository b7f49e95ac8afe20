#include "catalog/CommonUnit.h"

#include <algorithm>

#include "catalog/FileDigests.h"
#include "catalog/FileListText.h"

namespace zv {
namespace {

struct TListedFile {
  TZVFileObject Record;
  bool HasContent = false;
  TFileStamp Stamp;
};

unsigned char FoldAscii(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

bool ListedBefore(const TFolderEntry& a, const TFolderEntry& b) {
  const auto foldedLess = [](char x, char y) {
    return FoldAscii(static_cast<unsigned char>(x)) < FoldAscii(static_cast<unsigned char>(y));
  };
  const std::string& p = a.Name;
  const std::string& q = b.Name;
  if (std::lexicographical_compare(p.begin(), p.end(), q.begin(), q.end(), foldedLess)) {
    return true;
  }
  if (std::lexicographical_compare(q.begin(), q.end(), p.begin(), p.end(), foldedLess)) {
    return false;
  }
  return p < q;
}

int32_t LowWord(int64_t size) { return static_cast<int32_t>(static_cast<uint32_t>(size)); }

// The depth-first walk; collects the files in list order.
class TReleaseWalk {
 public:
  TReleaseWalk(const std::string& root, const TScanOptions& options)
      : Root(root), Source(options.Source ? *options.Source : HostSource), Options(options) {}

  void Folder(const std::string& folder) {
    auto entries = Source.List(folder);
    if (!entries) return;
    std::sort(entries->begin(), entries->end(), ListedBefore);
    for (TFolderEntry& entry : *entries) Entry(folder, entry);
  }

  std::vector<TListedFile> Files;

 private:
  void Entry(const std::string& folder, TFolderEntry& entry) {
    const int32_t attr = entry.Facts.Attr;
    if ((attr & faHidden) == attr) return;
    std::string path = folder + "/" + entry.Name;
    if (!ClientCanName(entry.Name)) {
      if (Options.SkippedNames) Options.SkippedNames->push_back(RelativeOf(path));
      return;
    }
    if ((attr & faDirectory) == attr) {
      Folder(path);
      return;
    }
    Files.push_back(TListedFile{TZVFileObject{std::move(path), LowWord(entry.Facts.Size), attr, {}},
                                entry.Facts.HasContent, entry.Facts.Stamp});
  }

  std::string RelativeOf(const std::string& path) const {
    return path.substr(std::min(path.size(), Root.size() + 1));
  }

  const std::string& Root;
  THostFolderSource HostSource;
  const TFolderSource& Source;
  const TScanOptions& Options;
};

void DigestListedFiles(std::vector<TListedFile>& files, const TScanOptions& options) {
  std::vector<TDigestJob> jobs;
  for (const TListedFile& file : files) {
    if (file.HasContent) jobs.push_back(TDigestJob{file.Record.FileName, file.Stamp, {}});
  }
  DigestFiles(jobs, options.Cache, options.Threads);
  auto job = jobs.begin();
  for (TListedFile& file : files) {
    if (file.HasContent) file.Record.MD5 = std::move((job++)->Digest);
  }
}

}  // namespace

std::string FileEntryLine(const TZVFileObject& record, const std::string& root) {
  const std::string_view name(record.FileName);
  const std::string_view relative = name.substr(std::min(name.size(), root.size() + 1));
  return ListPathOf(relative) + "|" + std::to_string(record.Size) + "|" + record.MD5 + "|" +
         std::to_string(record.Attr);
}

void ScanReleaseFolder(const std::string& root, const std::string& folder,
                       std::vector<std::string>& lines, const TScanOptions& options) {
  TReleaseWalk walk(root, options);
  walk.Folder(folder);
  DigestListedFiles(walk.Files, options);
  lines.reserve(lines.size() + walk.Files.size());
  for (const TListedFile& file : walk.Files) lines.push_back(FileEntryLine(file.Record, root));
}

}  // namespace zv

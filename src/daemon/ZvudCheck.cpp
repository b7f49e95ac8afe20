#include "daemon/ZvudCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "catalog/ReleaseWalk.h"
#include "fs/FileDescriptor.h"
#include "fs/FolderSource.h"
#include "net/PortNumber.h"
#include "platform/Process.h"
#include "protocol/FileListText.h"
#include "settings/ServerSettings.h"

namespace zv {
namespace {

bool Exists(const std::string& path) {
  struct stat facts {};
  return stat(path.c_str(), &facts) == 0;
}

// The reason a start would refuse the folder, or the empty text.
std::string FolderProblem(const std::string& folder) {
  if (folder.empty()) return "no release folder is set (ReleasePath, or --release-dir)";
  struct stat facts {};
  if (stat(folder.c_str(), &facts) != 0) {
    return "the release folder " + folder + " cannot be used: " + std::strerror(errno);
  }
  if (!S_ISDIR(facts.st_mode)) return "the release folder " + folder + " is not a folder";
  if (!IsUsableReleasePath(folder)) return "the release folder " + folder + " cannot be used";
  const TFileDescriptor opened(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.Valid()) {
    return "the release folder " + folder + " cannot be read: " + std::strerror(errno);
  }
  return {};
}

std::string PortProblem(int32_t port) {
  if (IsPortNumber(port, true)) return {};
  return "the port " + std::to_string(port) + " is not between 0 and " +
         std::to_string(kHighestPort);
}

struct TFolderSummary {
  size_t Files = 0;
  int64_t Bytes = 0;
  size_t Skipped = 0;
};

// What the list would hold, from the walk alone: the digests are left to the start.
TFolderSummary SummariseFolder(const std::string& folder) {
  const THostFolderSource source;
  const TWalkResult walk = WalkRelease(folder, folder, source, WorkerThreads(0), {});
  TFolderSummary summary{walk.Files.size(), 0, walk.SkippedNames.size()};
  for (const TListedFile& file : walk.Files) summary.Bytes += file.HasContent ? file.Stamp.Size : 0;
  return summary;
}

void PrintSummary(std::ostream& out, const TZvudOptions& options, const TZvudSettings& settings,
                  const TFolderSummary& folder) {
  out << "settings file: " << options.ConfigFile
      << (Exists(options.ConfigFile) ? "" : " (missing: defaults and the command line)") << '\n'
      << "release folder: " << settings.ReleaseDir << '\n'
      << "files: " << folder.Files << '\n'
      << "bytes: " << folder.Bytes << '\n';
  if (folder.Skipped > 0) {
    out << "left out (no client can name them): " << folder.Skipped << '\n';
  }
  out << "port: " << settings.Port << (settings.Port == 0 ? " (any free port)" : "") << '\n'
      << "version line: " << settings.UpgradeType << ',' << settings.AppVersion << '\n';
}

}  // namespace

int RunZvudCheck(const TZvudOptions& options, std::ostream& out, std::ostream& err) {
  try {
    TZvudSettings settings;
    try {
      settings = LoadCheckedZvudSettings(options);
    } catch (const std::exception& error) {
      throw std::runtime_error(options.ConfigFile + ": " + error.what());
    }
    for (const std::string& problem :
         {FolderProblem(settings.ReleaseDir), PortProblem(settings.Port)}) {
      if (!problem.empty()) throw std::runtime_error(problem);
    }
    // The header line must have a CP936 spelling, or no list could be sent.
    FileListHeaderLine(settings.UpgradeType, settings.AppVersion);
    PrintSummary(out, options, settings, SummariseFolder(settings.ReleaseDir));
    return 0;
  } catch (const std::exception& error) {
    err << "zvud: " << error.what() << '\n';
    return 1;
  }
}

int RunZvudCheck(const TZvudOptions& options) {
  return RunZvudCheck(options, std::cout, std::cerr);
}

}  // namespace zv

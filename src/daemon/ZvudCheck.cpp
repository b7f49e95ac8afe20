/*
 * Reports whether a start with these options would succeed and what it would publish.
 * `RunZvudCheck` loads the settings, collects the folder and port problems as texts in which empty
 * means good, and raises the first real one. Only then do the `Print...` functions write to `out`,
 * walking the folders for their counts as they go. Failures travel as exceptions to one handler,
 * which writes the reason to `err` and returns 1. The port and the metrics address are judged or
 * printed without being bound.
 */
#include "daemon/ZvudCheck.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "catalog/CommonUnit.h"
#include "catalog/ReleaseWalk.h"
#include "daemon/DescriptorLimit.h"
#include "daemon/RolloutText.h"
#include "fs/FileDescriptor.h"
#include "fs/FolderSource.h"
#include "net/PortNumber.h"
#include "platform/Process.h"
#include "protocol/FileListText.h"
#include "rollout/RolloutRule.h"
#include "settings/ServerSettings.h"

namespace zv {
namespace {

// True only when stat succeeds, so a file behind a folder that may not be searched counts as
// missing too. Links are followed: a link to nothing is missing.
bool Exists(const std::string& path) {
  struct stat facts {};
  return stat(path.c_str(), &facts) == 0;
}

// The reason a start would refuse `folder`, called `what` ("the release
// folder"), or the empty text.
std::string FolderProblem(const std::string& folder, const std::string& what) {
  struct stat facts {};
  if (stat(folder.c_str(), &facts) != 0) {
    return what + " " + folder + " cannot be used: " + std::strerror(errno);
  }
  if (!S_ISDIR(facts.st_mode)) return what + " " + folder + " is not a folder";
  if (!IsUsableReleasePath(folder)) return what + " " + folder + " cannot be used";
  // stat needs no read permission on the folder itself, so a folder with mode 0311 passes the
  // tests above for an ordinary user. Opening it for reading finds that out here, as the walk
  // would later.
  const TFileDescriptor opened(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.Valid()) return what + " " + folder + " cannot be read: " + std::strerror(errno);
  return {};
}

std::string ReleaseFolderProblem(const std::string& folder) {
  // Tested before `FolderProblem`, whose stat of an empty path could only say that there is no
  // such file. The names come from the directive table, so the message follows a renamed key or
  // option.
  if (folder.empty()) {
    const TDirective& key = DirectiveOf<&TSettings::ReleaseDir>();
    return "no release folder is set (" + std::string(key.Name) + ", or " +
           std::string(key.Option) + ")";
  }
  return FolderProblem(folder, "the release folder");
}

std::string CandidateFolderProblem(const TZvudSettings& settings) {
  const std::string& candidate = settings.Rollout.CandidatePath;
  // The candidate is optional: no path means no rollout folder to test, which is not a problem.
  if (candidate.empty()) return {};
  std::string problem = FolderProblem(candidate, "the candidate folder");
  if (!problem.empty()) return problem;
  // The two paths are compared only after the candidate has passed on its own, so a missing
  // candidate is reported as missing and not by its place.
  const std::string together = CandidatePathProblem(settings.ReleaseDir, candidate);
  if (together == kCandidateIsReleaseText) {
    return "the candidate folder " + candidate + " is the release folder itself";
  }
  if (together == kCandidateInReleaseText) {
    return "the candidate folder " + candidate +
           " is inside the release folder: its files would be in every client's list";
  }
  return {};
}

// The port is still an int32_t here. In 16 bits 65536 would have wrapped to 0, which stands for
// any free port, before this test could see it.
std::string PortProblem(int32_t port) {
  if (IsPortNumber(port, true)) return {};
  return "the port " + std::to_string(port) + " is not between 0 and " +
         std::to_string(kHighestPort);
}

// `Files` and `Bytes` need not cover the same entries: a listed file without content is counted
// but adds no bytes.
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
  // With one file of 1000 bytes and one of 500 whose `HasContent` is false, the summary says 2
  // files and 1000 bytes.
  for (const TListedFile& file : walk.Files) summary.Bytes += file.HasContent ? file.Stamp.Size : 0;
  return summary;
}

// The "no such file" note belongs to the default settings file: one named with --config and
// missing has already made `RunZvudCheck` fail.
void PrintSummary(std::ostream& out, const TZvudOptions& options, const TZvudSettings& settings,
                  const TFolderSummary& folder) {
  out << "settings file: " << options.ConfigFile
      << (Exists(options.ConfigFile)
              ? ""
              : " (no such file: the defaults below and the command line apply)")
      << '\n'
      << "release folder: " << settings.ReleaseDir << '\n'
      << "files: " << folder.Files << '\n'
      << "bytes: " << folder.Bytes << '\n';
  // Names left out do not fail the check; they are only counted, and the line appears only when
  // there are some.
  if (folder.Skipped > 0) {
    out << "left out (no client can name them): " << folder.Skipped << '\n';
  }
  out << "port: " << settings.Port << (settings.Port == 0 ? " (any free port)" : "") << '\n'
      << "version line: " << settings.UpgradeType << ',' << settings.AppVersion << '\n';
}

// The rollout and, for --client, the release that client gets.
void PrintRollout(std::ostream& out, const TZvudOptions& options, const TZvudSettings& settings) {
  const TRolloutSettings& rollout = settings.Rollout;
  // The clock is read once, so that the rollout summary and the client's lines describe the same
  // moment even when the candidate walk between them takes long.
  const auto now = RolloutClock();
  out << "rollout: " << RolloutSummary(rollout, now) << '\n';
  if (!rollout.CandidatePath.empty()) {
    // This walk runs after the release summary is printed. If it raises, those lines are already
    // in `out` and the check still returns 1, so a caller must go by the return value and not by
    // the presence of output.
    const TFolderSummary candidate = SummariseFolder(rollout.CandidatePath);
    out << "candidate files: " << candidate.Files << '\n'
        << "candidate bytes: " << candidate.Bytes << '\n'
        << "candidate version line: " << settings.UpgradeType << ',' << rollout.CandidateVersion
        << '\n';
  }
  if (!options.Client) return;
  for (const std::string& line :
       ClientReleaseLines(rollout, *options.Client, options.ClientText, now)) {
    out << line << '\n';
  }
}

// The budgets, and the open-file limit a start would have beside what they need.
void PrintBudgets(std::ostream& out, const TBudgetSettings& budgets) {
  out << "budgets: " << BudgetSummary(budgets) << '\n';
  rlimit limit{};
  // An unreadable limit leaves out the line and the warning but does not fail the check.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // zvud raises its soft limit to the hard one as it starts.
  out << "open-file limit: " << limit.rlim_max << " (needed: " << DescriptorsNeeded(budgets)
      << ")\n";
  // A shortage is a warning in `out`; the result stays 0.
  if (const auto shortage = DescriptorShortage(limit.rlim_max, budgets)) {
    out << "warning: " << *shortage << '\n';
  }
}

void PrintKeptBytes(std::ostream& out, uint64_t keptBytes) {
  out << "kept bytes: ";
  if (keptBytes == 0) {
    out << "none, every file is read from the folder\n";
    return;
  }
  out << RateText(keptBytes) << " of files up to " << kKeptFileLimit / 1024
      << " KiB, for every list together\n";
}

// Where the metrics and the status page would be served.
void PrintMetrics(std::ostream& out, const std::optional<TListenAddress>& metrics) {
  // The address is printed as configured and not tried, so one already in use comes to light only
  // at a start.
  if (!metrics) {
    out << "metrics: none\n";
    return;
  }
  const std::string base = "http://" + ListenAddressText(*metrics);
  out << "metrics: " << base << "/metrics, status page " << base << "/\n";
}

}  // namespace

int RunZvudCheck(const TZvudOptions& options, std::ostream& out, std::ostream& err) {
  try {
    TZvudSettings settings;
    try {
      // A file named on the command line must be there; the one beside zvud
      // may be missing, as at a start.
      settings = LoadCheckedZvudSettings(
          options, options.ConfigGiven ? TMissingSettings::Refused : TMissingSettings::Defaults);
    } catch (const std::exception& error) {
      throw std::runtime_error(options.ConfigFile + ": " + error.what());
    }
    // The braces run all three tests before the loop looks at the first result, so the candidate
    // test must cope with a release folder that is empty or missing. Their order decides which
    // problem is reported when there are several: release folder, candidate, port.
    for (const std::string& problem :
         {ReleaseFolderProblem(settings.ReleaseDir), CandidateFolderProblem(settings),
          PortProblem(settings.Port)}) {
      if (!problem.empty()) throw std::runtime_error(problem);
    }
    // The header line must have a CP936 spelling, or no list could be sent.
    FileListHeaderLine(settings.UpgradeType, settings.AppVersion);
    PrintSummary(out, options, settings, SummariseFolder(settings.ReleaseDir));
    PrintRollout(out, options, settings);
    PrintBudgets(out, settings.Budgets);
    PrintKeptBytes(out, settings.KeptBytes);
    PrintMetrics(out, settings.Metrics);
    return 0;
  } catch (const std::exception& error) {
    err << "zvud: " << error.what() << '\n';
    return 1;
  }
}

// The form for the program itself; the one above takes the streams, so its output can be captured.
int RunZvudCheck(const TZvudOptions& options) {
  return RunZvudCheck(options, std::cout, std::cerr);
}

}  // namespace zv

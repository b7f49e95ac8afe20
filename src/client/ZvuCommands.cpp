/*
 * Runs one command against the server and turns its outcome into an exit code. Each command opens
 * its own connection, fetches what it needs and writes its results to Out, while progress and
 * error messages go to Err. Sync and verify both start from PlanSync; sync then carries the plan
 * out and verify reports it. An exception from a command ends in RunZvuCommand as kExitFailed,
 * whereas kExitDiffers means that the command ran through but not everything matched or succeeded.
 */
#include "client/ZvuCommands.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "client/FolderSync.h"
#include "client/LocalTree.h"
#include "client/Progress.h"
#include "client/ReplacementFile.h"
#include "client/UpdateClient.h"
#include "protocol/FileListText.h"
#include "text/DisplayText.h"

namespace zv {
namespace fs = std::filesystem;

namespace {

std::string MethodName(int32_t upgradeType) {
  switch (upgradeType) {
    case 0:
      return "smart file mode";
    case 1:
      return "version control mode";
    default:
      return "none";
  }
}

void PrintList(const TFileList& list, std::ostream& out) {
  out << "upgrade method: " << list.UpgradeType << " (" << MethodName(list.UpgradeType) << ")\n"
      << "version: " << PrintableText(list.AppVersion) << "\n"
      << "entries: " << list.Entries.size() << "\n";
  char row[128];
  std::snprintf(row, sizeof row, "%11s  %-32s  %6s  %s\n", "SIZE", "MD5", "ATTR", "PATH");
  out << row;
  for (const TListEntry& entry : list.Entries) {
    // Only the columns before the path go through the fixed buffer. The path is streamed
    // separately, so a long one is not cut.
    std::snprintf(row, sizeof row, "%11d  %-32s  %6d  ", entry.Size,
                  entry.Digest.empty() ? "-" : entry.Digest.c_str(), entry.Attr);
    out << row << PrintableText(entry.Path) << "\n";
  }
}

int ListCommand(const TZvuOptions& options, const TZvuStreams& streams) {
  TUpdateClient client(options.Server, options.Limits);
  // Fetched as text and parsed only for the table, so Raw can print even a list that the parser
  // would refuse.
  const std::string text = client.FetchFileListText();
  if (options.Raw) {
    streams.Out << text;
  } else {
    PrintList(ParseFileList(text), streams.Out);
  }
  return kExitDone;
}

// The last level of a name given with "\" or "/" between levels.
std::string LastLevel(const std::string& name) {
  // "ui\a.txt" gives "a.txt"; a name that ends in a separator gives an empty string, which
  // OutputPlace refuses.
  const size_t separator = name.find_last_of("\\/");
  return separator == std::string::npos ? name : name.substr(separator + 1);
}

// Where "get" writes: a folder and a name in it.
struct TOutputPlace {
  fs::path Folder;
  std::string Name;
};

// Without -o, or with -o naming a folder, the file keeps the last level of its name.
TOutputPlace OutputPlace(const TZvuOptions& options) {
  fs::path output = options.Output;
  if (output.empty() || fs::is_directory(output)) {
    const std::string last = LastLevel(options.Name);
    if (last.empty() || last == "." || last == "..") {
      throw std::invalid_argument("\"" + options.Name +
                                  "\" does not end in a file name: say where to write with -o");
    }
    output /= last;
  }
  // Checked again because -o can itself lack a file name: "out/" for a folder that does not exist
  // has an empty last part and is refused here.
  const std::string name = output.filename().string();
  if (name.empty() || name == "." || name == "..") {
    throw std::invalid_argument("\"" + options.Output + "\" is not a file name");
  }
  return TOutputPlace{output.has_parent_path() ? output.parent_path() : fs::path("."), name};
}

int GetCommand(const TZvuOptions& options, const TZvuStreams& streams) {
  // Windows clients ask with "\" between levels; the list's path is what the server knows.
  const std::string wireName = ListPathOf(options.Name);
  const bool toStandardOutput = options.Output == "-";
  // Settled before connecting, so an unusable output name fails without a request being sent. It
  // is empty only for standard output, where `open` is not called.
  const std::optional<TOutputPlace> place =
      toStandardOutput ? std::nullopt : std::optional(OutputPlace(options));

  TUpdateClient client(options.Server, options.Limits);
  client.RequestFile(wireName);
  // If an exception leaves this function, the progress ends its bar's line and the uncommitted
  // file removes its temporary, so a broken transfer leaves an existing file as it was.
  std::optional<TReplacementFile> file;
  std::optional<TProgress> progress;
  // Called from the first body bytes on, so a "no such file" reply creates nothing on disk. Later
  // calls find the file open and do nothing.
  const auto open = [&] {
    if (!file) file.emplace(place->Folder, place->Name);
  };
  const TFileReply reply = client.ReceiveFile(
      [&](std::string_view bytes) {
        // `progress` is set by now, because ReceiveFile calls the length callback before it hands
        // over the first piece.
        progress->Advance(bytes.size(), options.Name);
        if (toStandardOutput) {
          streams.Out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        } else {
          open();
          file->Write(bytes);
        }
      },
      [&](uint32_t length) { progress.emplace(streams.Err, streams.ErrIsTerminal, length); });
  // Ends the bar's line before a report is written. After a "no such file" reply there is no
  // progress object and this does nothing.
  progress.reset();
  if (!reply.Found) {
    streams.Err << "zvu: " << reply.ErrorText << "\n";
    return kExitDiffers;
  }
  if (toStandardOutput) {
    streams.Out.flush();
    // By default a stream only records a failed write in its state, so one check after the flush
    // covers the whole body.
    if (!streams.Out) throw std::runtime_error("cannot write to standard output");
    return kExitDone;
  }
  // An empty file brings no body bytes, so the sink never ran and the file must be created here
  // for Commit to have something to rename.
  open();
  file->Commit();
  streams.Out << "fetched " << options.Name << " (" << reply.Size << " bytes) to "
              << (place->Folder / place->Name).string() << "\n";
  return kExitDone;
}

int SyncCommand(const TZvuOptions& options, const TZvuStreams& streams) {
  TUpdateClient client(options.Server, options.Limits);
  const TFileList list = client.FetchFileList();
  // The root has to be there before files are written below it; a dry run does not create even
  // that.
  if (!options.DryRun) fs::create_directories(options.Folder);
  const TLocalTree tree(options.Folder);
  const TSyncPlan plan = PlanSync(list, tree, options.Delete);
  TSyncCounts counts;
  {
    // The inner scope destroys the progress before the summary is written, so that the summary
    // starts on a line of its own.
    TProgress progress(streams.Err, streams.ErrIsTerminal, plan.FetchBytes);
    const TSyncOptions syncOptions{options.Delete, options.DryRun};
    counts = RunSync(client, plan, tree, syncOptions, streams.Out, progress);
  }
  streams.Out << (options.DryRun ? "dry run: " : "sync: ") << counts.Fetched
              << (options.DryRun ? " to fetch (" : " fetched (") << SizeText(counts.FetchedBytes)
              << "), " << counts.UpToDate << " up to date, " << counts.Deleted
              << (options.DryRun ? " to delete, " : " deleted, ") << counts.Skipped << " skipped, "
              << counts.Refused << " refused, " << counts.Failed << " failed\n";
  // Skipped entries do not affect the exit code, but one refused or failed entry is enough for
  // kExitDiffers.
  return counts.Refused + counts.Failed > 0 ? kExitDiffers : kExitDone;
}

int VerifyCommand(const TZvuOptions& options, const TZvuStreams& streams) {
  TUpdateClient client(options.Server, options.Limits);
  const TFileList list = client.FetchFileList();
  const TVerifyCounts counts =
      ReportVerify(PlanSync(list, TLocalTree(options.Folder), options.Extra), streams.Out);
  streams.Out << "verify: " << counts.Same << " same, " << counts.Missing << " missing, "
              << counts.Differing << " differ, " << counts.Skipped << " skipped, " << counts.Refused
              << " refused";
  if (options.Extra) streams.Out << ", " << counts.Extra << " extra";
  streams.Out << "\n";
  // Skipped entries are left out here too: 3 same and 1 skipped give kExitDone, while a single
  // extra file gives kExitDiffers.
  const size_t problems = counts.Missing + counts.Differing + counts.Refused + counts.Extra;
  return problems > 0 ? kExitDiffers : kExitDone;
}

int Dispatch(const TZvuOptions& options, const TZvuStreams& streams) {
  switch (options.Command) {
    case TZvuCommand::List:
      return ListCommand(options, streams);
    case TZvuCommand::Get:
      return GetCommand(options, streams);
    case TZvuCommand::Sync:
      return SyncCommand(options, streams);
    case TZvuCommand::Verify:
      return VerifyCommand(options, streams);
  }
  // Reached only with a value outside the cases above. Without a default label, a compiler can
  // warn when a new command is not handled.
  return kExitFailed;
}

}  // namespace

int RunZvuCommand(const TZvuOptions& options, const TZvuStreams& streams) {
  try {
    return Dispatch(options, streams);
  } catch (const std::exception& error) {
    // Flushed first, so that output already produced comes before the error message when both
    // streams lead to the same terminal.
    streams.Out.flush();
    streams.Err << "zvu: " << error.what() << "\n";
    return kExitFailed;
  }
}

}  // namespace zv

#pragma once

// zvu's command line: which command, against which server, with what.

#include <optional>
#include <string>

#include "client/ServerAddress.h"
#include "client/UpdateClient.h"

namespace zv {

enum class TZvuCommand { List, Get, Sync, Verify };

struct TZvuOptions {
  TZvuCommand Command = TZvuCommand::List;
  TServerAddress Server;
  TClientLimits Limits;
  bool Raw = false;     // list: the bytes as received
  std::string Name;     // get: the file's path in UTF-8, "\" or "/" between levels
  std::string Output;   // get: empty for the name's last level here, "-" for standard output
  std::string Folder;   // sync, verify: the local copy
  bool Delete = false;  // sync: remove files the list does not name
  bool DryRun = false;  // sync: only tell what would be done
  bool Extra = false;   // verify: files the list does not name count as differences
};

// Parses the command line. Prints help or a usage error itself and returns
// nullopt with the exit code (0 for help, 2 for a usage error) in `exitCode`.
std::optional<TZvuOptions> ParseZvuOptions(int argc, char** argv, int& exitCode);

}  // namespace zv

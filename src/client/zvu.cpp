// zvu: a client of the Zelvane upgrade server, for administrators and scripts.
//
//   zvu list HOST[:PORT] [--raw]            the published file list
//   zvu get HOST[:PORT] NAME [-o FILE]      one file
//   zvu sync HOST[:PORT] DIR [--delete] [--dry-run]
//   zvu verify HOST[:PORT] DIR [--extra]
//
// Reports go to standard output, messages and progress to standard error.

#include <unistd.h>

#include <iostream>

#include "client/ZvuCommands.h"

int main(int argc, char** argv) {
  int exitCode = 0;
  const auto options = zv::ParseZvuOptions(argc, argv, exitCode);
  if (!options) return exitCode;
  return zv::RunZvuCommand(*options, {std::cout, std::cerr, isatty(STDERR_FILENO) != 0});
}

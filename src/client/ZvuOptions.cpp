/*
 * Turns zvu's arguments into a TZvuOptions with CLI11. The four subcommands write into shared
 * locals and option fields while parsing; the chosen command, the server address and the timeouts
 * are filled in only after parsing succeeds. Help, version and usage errors end in nullopt with an
 * exit code.
 */
#include "client/ZvuOptions.h"

#include <CLI/CLI.hpp>
#include <stdexcept>

#include "platform/ProgramVersion.h"

namespace zv {
namespace {

// One hour: 60 * 60 * 1000 ms.
constexpr int kMaxTimeoutMs = 3'600'000;

// CLI11 takes an empty string from a check as acceptance and other text as the error message, so
// the parser's exception is turned into text here.
std::string AddressProblem(const std::string& text) {
  try {
    ParseServerAddress(text);
    return {};
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
}

CLI::Option* AddServer(CLI::App& command, std::string& server) {
  return command.add_option("server", server, "HOST[:PORT] of the update server (port 9000)")
      ->required()
      ->check(AddressProblem);
}

}  // namespace

std::optional<TZvuOptions> ParseZvuOptions(int argc, char** argv, int& exitCode) {
  TZvuOptions options;
  std::string server;
  // Stays in force when the option is absent; the help text below repeats the number and must
  // change with it.
  int timeoutMs = 10000;
  CLI::App app("zvu: a client of the Zelvane upgrade server.", "zvu");
  app.require_subcommand(1);
  // Set before the subcommands are added, since they inherit it on creation: "zvu list HOST
  // --timeout-ms 500" then reaches the option of the main app.
  app.fallthrough();
  app.set_version_flag("--version", VersionLine("zvu"), "print the version and exit");
  app.set_help_all_flag("--help-all", "print the help of every command and exit");
  app.add_option("--timeout-ms", timeoutMs,
                 "longest wait for the connection and for each reply, in milliseconds (10000)")
      ->check(CLI::Range(1, kMaxTimeoutMs));

  CLI::App* list = app.add_subcommand("list", "show the file list the server publishes");
  AddServer(*list, server);
  list->add_flag("--raw", options.Raw, "print the list bytes exactly as received (CP936, CR LF)");

  CLI::App* get = app.add_subcommand("get", "fetch one file");
  AddServer(*get, server);
  get->add_option("name", options.Name, "the file's path as the list shows it")->required();
  get->add_option("-o,--output", options.Output,
                  "where to write it (\"-\": standard output; default: its name, here)");

  CLI::App* sync = app.add_subcommand("sync", "make a folder equal to the published release");
  AddServer(*sync, server);
  sync->add_option("dir", options.Folder, "the local copy")->required();
  sync->add_flag("--delete", options.Delete, "remove files that the list does not name");
  sync->add_flag("--dry-run", options.DryRun, "only tell what would be fetched and deleted");

  CLI::App* verify = app.add_subcommand("verify", "compare a folder with the published release");
  AddServer(*verify, server);
  verify->add_option("dir", options.Folder, "the local copy")->required();
  verify->add_flag("--extra", options.Extra, "report files that the list does not name too");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Prints the help or the error; CLI11's various nonzero codes all become 2.
    exitCode = app.exit(error) == 0 ? 0 : 2;
    return std::nullopt;
  }
  options.Command = list->parsed()   ? TZvuCommand::List
                    : get->parsed()  ? TZvuCommand::Get
                    : sync->parsed() ? TZvuCommand::Sync
                                     : TZvuCommand::Verify;
  // Does not throw here: the check on "server" has already parsed the same text.
  options.Server = ParseServerAddress(server);
  options.Limits.ConnectTimeout = std::chrono::milliseconds(timeoutMs);
  options.Limits.ReadTimeout = std::chrono::milliseconds(timeoutMs);
  return options;
}

}  // namespace zv

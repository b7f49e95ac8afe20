#pragma once

// zvud's configuration: the settings file, with the command line over it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/AddressPrefix.h"
#include "settings/Directives.h"

namespace zv {

// What the command line says; unset options leave the settings file's value.
struct TZvudOptions {
  std::string ConfigFile;    // UpgradeServer.ini beside the executable unless given
  bool ConfigGiven = false;  // --config named it
  // The settings given, each as its text, already accepted by its directive's
  // parser; each overrides the file's value of its key.
  std::vector<std::pair<const TDirective*, std::string>> Given;
  bool Check = false;  // --check: test the settings and the folder, serve nothing
  // --check --client: the address whose release the check tells.
  std::optional<TAddressBytes> Client;
  std::string ClientText;
  // For the whole run, untouched by SIGHUP's restarts: the access log's file
  // ("-": standard error); unset: none.
  std::optional<std::string> AccessLog;
};

// The text the command line gives for `directive`; nullptr when it gives none.
const std::string* GivenText(const TZvudOptions& options, const TDirective& directive);

// What a start uses, as the window's start action would have it: the
// settings with UpgradeType the nearest of -1, 0 and 1 (as the window's method
// selection holds it), AppVersion the version text and the rollout's
// CandidateVersion filled in.
struct TZvudSettings : TSettings {
  // Whether the settings file was there; a missing one gives the defaults.
  bool FileFound = true;
};

// The address of one client, IPv4 or IPv6, as the rollout weighs it. Raises
// std::invalid_argument quoting the text when it is no single address.
TAddressBytes ClientAddressFrom(std::string_view given);

// Parses the command line. Prints help or a usage error itself and returns
// nullopt with the exit code (0 for help, 2 for a usage error) in `exitCode`.
std::optional<TZvudOptions> ParseZvudOptions(int argc, const char* const* argv, int& exitCode);

// Reads the settings file (defaults when it is missing) and lays the command
// line over it, walking the table of directives. Raises TListIndexError for a
// stored version of fewer than four parts, std::invalid_argument for a key the
// file gives wrong where its directive refuses it (the message begins with the key).
TZvudSettings LoadZvudSettings(const TZvudOptions& options);

// What a settings file that is not there means: the defaults (a first start),
// or a fault (a reload, which must not restart on the defaults because the file
// was deleted; a check of a file named by --config).
enum class TMissingSettings { Defaults, Refused };

// LoadZvudSettings, after making sure the settings file can be read: one that
// exists and cannot be read, is no regular file (a FIFO or a device is never
// read) or is larger than TIniFile::kMaxFileBytes raises std::runtime_error with
// the reason instead of being taken for empty; so does a missing one when
// `missing` refuses it. A stored version of fewer than four parts raises too,
// naming the key.
TZvudSettings LoadCheckedZvudSettings(const TZvudOptions& options,
                                      TMissingSettings missing = TMissingSettings::Defaults);

}  // namespace zv

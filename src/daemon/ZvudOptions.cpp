/*
 * Turns the command line and the settings file into the settings that a start runs on. The table
 * of directives is walked once, a text from the command line taking the place of the file's value,
 * and the combined result is then brought into range. The checked load tests the file before it
 * parses it.
 */
#include "daemon/ZvudOptions.h"

#include <algorithm>
#include <stdexcept>

#include "daemon/ZvudCommandLine.h"
#include "fs/OperatorFile.h"
#include "settings/ServerSettings.h"
#include "text/IniFile.h"

namespace zv {
namespace {

// Raises with the reason when the file at `path` cannot serve as settings;
// whether it is there.
bool RequireReadableSettings(const std::string& path, TMissingSettings missing) {
  // The content is dropped here, since just its presence and the errors of reading it matter;
  // LoadZvudSettings opens the file again for itself.
  const bool found = ReadRegularFile(path, TIniFile::kMaxFileBytes).has_value();
  if (!found && missing == TMissingSettings::Refused) throw std::runtime_error("no such file");
  return found;
}

}  // namespace

const std::string* GivenText(const TZvudOptions& options, const TDirective& directive) {
  for (const auto& [given, text] : options.Given) {
    // Compares addresses, not names, so a copy of a directive would find nothing. The result
    // points into `options` and must not outlive it.
    if (given == &directive) return &text;
  }
  return nullptr;
}

TAddressBytes ClientAddressFrom(std::string_view given) {
  const TAddressPrefix address = ParseAddressPrefix(given);
  if (given.find('/') != std::string_view::npos) {
    throw std::invalid_argument("\"" + std::string(given) + "\" is a prefix, not one address");
  }
  return address.Bytes;
}

std::optional<TZvudOptions> ParseZvudOptions(int argc, const char* const* argv, int& exitCode) {
  TZvudCommandLine commandLine;
  return commandLine.Parse(argc, argv, exitCode);
}

TZvudSettings LoadZvudSettings(const TZvudOptions& options) {
  const TIniFile file(options.ConfigFile);
  TZvudSettings settings;
  for (const TDirective& directive : Directives()) {
    if (const std::string* given = GivenText(options, directive)) {
      TakeText(directive, *given, settings);
    } else {
      ReadDirective(file, directive, settings);
    }
  }
  // A stored 7 becomes 1 and a stored -5 becomes -1.
  settings.UpgradeType = std::clamp(settings.UpgradeType, -1, 1);
  settings.AppVersion = AppVersionFromStored(settings.AppVersion);
  // Must follow the line above, because the rollout is worked out from the converted version.
  settings.Rollout = RolloutInForce(settings.Rollout, settings.AppVersion);
  return settings;
}

TZvudSettings LoadCheckedZvudSettings(const TZvudOptions& options, TMissingSettings missing) {
  const bool found = RequireReadableSettings(options.ConfigFile, missing);
  try {
    TZvudSettings settings = LoadZvudSettings(options);
    settings.FileFound = found;
    return settings;
  } catch (const TListIndexError& error) {
    throw std::runtime_error(std::string(DirectiveOf<&TSettings::AppVersion>().Name) +
                             " has fewer than four parts: " + error.what());
  }
}

}  // namespace zv

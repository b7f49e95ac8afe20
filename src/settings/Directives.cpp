/*
 * Walks the table of directives to find rows, build the defaults and move settings between file
 * and memory. Text given directly goes through a row's Value in TakeText; text from the file goes
 * through its FileSlot in ReadDirective, and WriteSettings uses that same slot.
 */
#include "settings/Directives.h"

#include <stdexcept>

#include "settings/SettingsText.h"

namespace zv {

const TDirective* DirectiveNamed(std::string_view name) {
  for (const TDirective& directive : Directives()) {
    if (directive.Name == name) return &directive;
  }
  return nullptr;
}

const TDirective& DirectiveFilling(const void* field) {
  for (const TDirective& directive : Directives()) {
    if (directive.Value.Field == field) return directive;
  }
  // A logic_error, since the field comes from code and not from user input.
  throw std::logic_error("no directive fills that field of the settings");
}

// Built once, on the first call, from the table's default texts. No parser may call this function:
// re-entering a static's initialisation is undefined.
const TSettings& DefaultSettings() {
  static const TSettings defaults = [] {
    TSettings settings;
    for (const TDirective& directive : Directives())
      TakeText(directive, directive.Default, settings);
    return settings;
  }();
  return defaults;
}

void TakeText(const TDirective& directive, std::string_view text, TSettings& into) {
  settings_text::Prefixed(std::string(directive.Name) + ": ",
                          [&] { directive.Value.Store(text, into); });
}

void ReadDirective(const TIniFile& file, const TDirective& directive, TSettings& into) {
  const TValueSlot& slot = directive.FileSlot();
  const std::string text =
      file.ReadString(kSettingsSection, directive.Name, std::string(directive.Default));
  try {
    slot.Store(text, into);
  } catch (const std::invalid_argument& error) {
    if (directive.InFile == TInFile::Refused) {
      throw std::invalid_argument(std::string(directive.Name) + ": " + error.what());
    }
    // The default passes through the file's slot as well, so that slot must accept it.
    slot.Store(directive.Default, into);
  }
}

void ReadSettings(const TIniFile& file, TGroup group, TSettings& into) {
  for (const TDirective& directive : Directives()) {
    if (directive.Group == group) ReadDirective(file, directive, into);
  }
}

void WriteSettings(TIniFile& file, const TSettings& settings, TGroup group) {
  for (const TDirective& directive : Directives()) {
    if (directive.Group != group || directive.Window != TWindowUse::ReadsWrites) continue;
    file.WriteString(kSettingsSection, directive.Name, directive.FileSlot().Show(settings));
  }
}

TRolloutSettings RolloutInForce(const TRolloutSettings& rollout, std::string_view appVersion) {
  TRolloutSettings inForce = rollout;
  // An empty candidate version stands for the application's; the caller's settings stay as they
  // are.
  if (inForce.CandidateVersion.empty()) inForce.CandidateVersion = appVersion;
  return inForce;
}

}  // namespace zv

#pragma once

// The one table of directives: each key of the settings file is one row that
// says its name, its default, zvud's option that overrides it, a line of help,
// which front ends read and write it, what a reload does with it, its parser
// and the field of TSettings it fills (as nginx's ngx_command_t does). The file's
// reader and the window's writer here, zvud's command line and --check, and the
// tests of the reference pages walk it; nothing else spells a key, an option or
// a default. Constant data and functions over it; thread-safe.

#include <span>
#include <string>
#include <string_view>

#include "settings/Settings.h"
#include "text/IniFile.h"

namespace zv {

inline constexpr char kSettingsFileName[] = "UpgradeServer.ini";
inline constexpr char kSettingsSection[] = "ZelvaneUpgradeServer";

// Which part of the settings a key belongs to: what the window reads or writes
// at once, and how the reference groups them.
enum class TGroup { Service, Zvud, Rollout, Budgets, Mirror };

// What the window does with a key; zvud reads every key.
enum class TWindowUse { None, Reads, ReadsWrites };

// What a reload (SIGHUP, or the window's Apply) does with a changed value.
enum class TReload {
  Restarts,   // the service restarts with it: open connections are closed
  InFlight,   // the running service takes it, its connections stay
  StartOnly,  // taken at the start only; a restart of zvud changes it
};

// What a value the parser refuses means in the settings file.
enum class TInFile {
  Refused,  // the start fails, naming the key and the value
  Default,  // the key's default, as the Windows program always read its integers
};

// Identifies a field of TSettings by the member pointers that lead to it.
template <auto... Path>
inline constexpr char kFieldTag = 0;

// A parser and the field its value goes to.
struct TValueSlot {
  std::string_view Kind;      // the parser's name: "rate", "listen address", ...
  std::string_view TypeName;  // what --help shows after the option
  // Parses `text` into its field of `into`; raises std::invalid_argument
  // quoting the text.
  void (*Store)(std::string_view text, TSettings& into) = nullptr;
  // The field's value as the file holds it; Store reads it back as the same.
  std::string (*Show)(const TSettings& from) = nullptr;
  const void* Field = nullptr;  // a kFieldTag
};

struct TDirective {
  std::string_view Name;     // the key in the file
  std::string_view Default;  // as the file would hold it
  std::string_view Option;   // zvud's long option; a switch also has "--no-" before its name
  std::string_view Help;     // one line for --help
  TGroup Group;
  TWindowUse Window;
  TReload Reload;
  TValueSlot Value;  // for the command line, and the file unless AsStored says otherwise
  TInFile InFile = TInFile::Refused;
  // Where the file holds the Windows program's wider form (any integer, a
  // version of any parts): how the file's text is taken instead of Value.
  TValueSlot AsStored{};

  const TValueSlot& FileSlot() const { return AsStored.Store ? AsStored : Value; }
};

// Every directive, in the order of the reference.
std::span<const TDirective> Directives();
// The directive named `name` (as spelled in the table); nullptr for none.
const TDirective* DirectiveNamed(std::string_view name);
// The directive that fills the field `field` (a kFieldTag); raises std::logic_error for none.
const TDirective& DirectiveFilling(const void* field);
// The directive that fills TSettings' field at Path: DirectiveOf<&TSettings::Metrics>().
template <auto... Path>
const TDirective& DirectiveOf() {
  return DirectiveFilling(&kFieldTag<Path...>);
}

// Every key at its default.
const TSettings& DefaultSettings();

// `text` given for `directive` into `into`. Raises std::invalid_argument whose
// message begins with the key: "MaxRate: \"fast\" is not a rate ...".
void TakeText(const TDirective& directive, std::string_view text, TSettings& into);

// The file's value of `directive` into `into`: its default when the file lacks
// it, and when the file's value is refused where the row says so (TInFile).
// Raises as TakeText otherwise.
void ReadDirective(const TIniFile& file, const TDirective& directive, TSettings& into);
// Every key of `group` from the file into `into`, in the table's order.
void ReadSettings(const TIniFile& file, TGroup group, TSettings& into);

// Writes the keys of `group` that the window writes, in the table's order;
// raises at the first that cannot be written.
void WriteSettings(TIniFile& file, const TSettings& settings, TGroup group);

}  // namespace zv

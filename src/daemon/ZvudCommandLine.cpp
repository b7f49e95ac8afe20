/*
 * Turns argv into `TZvudOptions` with a CLI11 parser built from the directive table. The
 * constructor binds each option to a member of the object, and `Parse` lets CLI11 fill those
 * members, tests the pair of folders and has `Given` copy out what was really given. A directive's
 * row number is also its index in `Texts` and `Switches`. `Given` and `CheckTogether` read what
 * the parser stored, so they make sense only after `App.parse` has succeeded.
 */
#include "daemon/ZvudCommandLine.h"

#include "platform/Process.h"
#include "platform/ProgramVersion.h"
#include "settings/ServerSettings.h"

namespace zv {
namespace {

// A check of CLI11 from a parser that raises std::invalid_argument.
template <class TParse>
auto ProblemOf(TParse parse) {
  // CLI11 reads an empty text as a pass and any other as the complaint, so the parsed value is
  // dropped here. `parse` is copied into the check, which outlives this call. Exceptions other
  // than std::invalid_argument pass through.
  return [parse](const std::string& given) -> std::string {
    try {
      parse(given);
      return {};
    } catch (const std::invalid_argument& error) {
      return error.what();
    }
  };
}

bool IsSwitch(const TDirective& directive) { return directive.Value.Kind == value::TSwitch::Name; }

// Works by pointer distance, so `directive` must be the table's own row: the third row gives 2,
// while a copy of it would give a meaningless number. Loops over the table must therefore take
// rows by reference.
size_t IndexOf(const TDirective& directive) {
  return static_cast<size_t>(&directive - Directives().data());
}

}  // namespace

// `Texts` and `Switches` get their full size before `AddDirectiveOptions` hands out addresses into
// them. The switches are a plain array because a std::vector<bool> has no bool elements to point
// to.
TZvudCommandLine::TZvudCommandLine()
    : App("zvud: publishes a release folder to update clients over TCP.\n"
          "Settings come from the settings file; options given here override it.",
          "zvud"),
      Texts(Directives().size()),
      Switches(std::make_unique<bool[]>(Directives().size())) {
  App.get_formatter()->column_width(32);  // two blanks after every option, as help2man needs
  App.add_option("--config", Options.ConfigFile,
                 "settings file (default: UpgradeServer.ini beside zvud, or "
                 "/etc/zelvane/UpgradeServer.ini for zvud installed under /usr)");
  AddDirectiveOptions();
  AddActions();
}

void TZvudCommandLine::AddDirectiveOptions() {
  for (const TDirective& directive : Directives()) {
    const size_t index = IndexOf(directive);
    const std::string option(directive.Option);
    const std::string help(directive.Help);
    if (IsSwitch(directive)) {
      // "--proxy-protocol" becomes "--proxy-protocol,!--no-proxy-protocol", where the "!" makes
      // the second name store false. The substr(2) drops the two dashes, so a switch's option must
      // begin with "--".
      App.add_flag(option + ",!--no-" + option.substr(2), Switches[index], help);
      continue;
    }
    App.add_option(option, Texts[index], help)
        ->type_name(std::string(directive.Value.TypeName))
        ->check(ProblemOf([&directive](const std::string& given) {
          // The value is stored in settings that are thrown away: only whether `Store` raises
          // matters here. The text itself stays in `Texts` and is passed on by `Given`.
          TSettings scratch;
          directive.Value.Store(given, scratch);
        }));
  }
}

void TZvudCommandLine::AddActions() {
  App.add_option("--access-log", AccessLog,
                 "append one line per reply to FILE (\"-\": standard error); SIGUSR1 "
                 "reopens it")
      ->check([](const std::string& given) {
        return given.empty() ? "a file name or \"-\" expected" : std::string();
      });
  CLI::Option* check =
      App.add_flag("--check", Options.Check,
                   "read the settings as a start would, check the folder and the port, print "
                   "what would be published and exit (0: good, 1: not)");
  App.add_option("--client", Client,
                 "with --check: tell which release the client at this address gets now and "
                 "at each step of the rollout's schedule")
      ->needs(check)
      ->check(ProblemOf([](const std::string& given) { ClientAddressFrom(given); }));
  App.set_version_flag("--version", VersionLine("zvud"), "print the version and exit");
}

// CLI11 reports --help and --version as exceptions too; `App.exit` prints the text and returns 0
// for them. Its other codes, such as 105 for a failed check, all become 2. `CheckTogether` is
// inside the try so that its errors are printed the same way. On success `exitCode` is left as it
// was.
std::optional<TZvudOptions> TZvudCommandLine::Parse(int argc, const char* const* argv,
                                                    int& exitCode) {
  try {
    App.parse(argc, argv);
    CheckTogether();
  } catch (const CLI::ParseError& error) {
    exitCode = App.exit(error) == 0 ? 0 : 2;
    return std::nullopt;
  }
  return Given();
}

TZvudOptions TZvudCommandLine::Given() const {
  TZvudOptions given = Options;
  // Must come before the default path is filled in: afterwards the name is no longer empty, and a
  // missing default file would be treated as one the user had named.
  given.ConfigGiven = !given.ConfigFile.empty();
  if (given.ConfigFile.empty()) {
    given.ConfigFile = SettingsFileOf(ExecutablePath(), kSystemSettingsFile);
  }
  for (const TDirective& directive : Directives()) {
    // Both names of a switch count as one option, so --no-proxy-protocol gives a count of 1 with
    // `on` false and is passed on as an explicit "off". A switch not given is skipped, which keeps
    // the settings file's value.
    if (App.count(std::string(directive.Option)) == 0) continue;
    const size_t index = IndexOf(directive);
    const bool on = Switches[index];
    given.Given.emplace_back(&directive,
                             IsSwitch(directive) ? value::SwitchText(on) : Texts[index]);
  }
  if (App.count("--access-log") > 0) given.AccessLog = AccessLog;
  if (App.count("--client") > 0) {
    // The option's check has already parsed this text once, so a bad address ends in `Parse` and
    // not here. The text is kept beside the address for the printed lines.
    given.Client = ClientAddressFrom(Client);
    given.ClientText = Client;
  }
  return given;
}

void TZvudCommandLine::CheckTogether() const {
  const TDirective& release = DirectiveOf<&TSettings::ReleaseDir>();
  const TDirective& candidate =
      DirectiveOf<&TSettings::Rollout, &TRolloutSettings::CandidatePath>();
  const std::string releaseOption(release.Option);
  const std::string candidateOption(candidate.Option);
  // With only one of the two given, the other may come from the settings file, which is not read
  // yet; `CandidateFolderProblem` compares the loaded values for --check.
  if (App.count(releaseOption) == 0 || App.count(candidateOption) == 0) return;
  const std::string problem =
      CandidatePathProblem(Texts[IndexOf(release)], Texts[IndexOf(candidate)]);
  if (problem == kCandidateIsReleaseText) {
    throw CLI::ValidationError(
        candidateOption, "the candidate is the release folder itself (" + releaseOption + ")");
  }
  if (problem == kCandidateInReleaseText) {
    throw CLI::ValidationError(
        candidateOption, "the candidate is inside the release folder (" + releaseOption + ")");
  }
}

std::vector<std::string> TZvudCommandLine::OptionNames() const {
  std::vector<std::string> names;
  for (const CLI::Option* option : App.get_options()) {
    // CLI11 keeps long names without their dashes. A switch yields both its names, and CLI11's own
    // --help is included.
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

}  // namespace zv

#include "daemon/ZvudCommandLine.h"

#include "platform/Process.h"
#include "platform/ProgramVersion.h"
#include "settings/ServerSettings.h"

namespace zv {
namespace {

template <class T>
void TakeIfGiven(const CLI::App& app, const char* name, const T& value, std::optional<T>& target) {
  if (app.get_option(name)->count() > 0) target = value;
}

// A check of CLI11 from a parser that raises std::invalid_argument.
template <class TParse>
auto ProblemOf(TParse parse) {
  return [parse](const std::string& given) -> std::string {
    try {
      parse(given);
      return {};
    } catch (const std::invalid_argument& error) {
      return error.what();
    }
  };
}

const auto AddressPrefixesProblem =
    ProblemOf([](const std::string& given) { ParseAddressPrefixes(given); });

}  // namespace

TZvudCommandLine::TZvudCommandLine()
    : App("zvud: publishes a release folder to update clients over TCP.\n"
          "Settings come from the settings file; options given here override it.",
          "zvud") {
  App.get_formatter()->column_width(32);  // two blanks after every option, as help2man needs
  AddServiceOptions();
  AddProxyOptions();
  AddRolloutOptions();
  AddBudgetOptions();
  AddObservationOptions();
  AddActions();
}

void TZvudCommandLine::AddServiceOptions() {
  App.add_option("--config", Options.ConfigFile,
                 "settings file (default: UpgradeServer.ini beside zvud, or "
                 "/etc/zelvane/UpgradeServer.ini for zvud installed under /usr)");
  App.add_option("--release-dir", ReleaseDir, "the release folder to publish");
  App.add_option("--port", Port, "TCP port to listen on (9000; 0: any free port, logged)");
  App.add_option("--upgrade-type", UpgradeType,
                 "upgrade method: 0 smart file mode, 1 version control mode")
      ->check(CLI::Range(-1, 1));
  App.add_option("--app-version", AppVersion, "application version a.b.c.d (0.0.0.0)")
      ->check([](const std::string& given) {
        return VersionText(given) ? std::string() : "four numbers joined by \".\" expected";
      });
  App.add_option("--send-timeout", SendTimeout,
                 "seconds a reply may make no progress before its connection ends "
                 "(300; 0: never)")
      ->check(CLI::NonNegativeNumber);
  App.add_option("--request-timeout", RequestTimeout,
                 "seconds a request may take to arrive whole from its first byte before its "
                 "connection ends (30; 0: never)")
      ->check(CLI::NonNegativeNumber);
  App.add_option("--watch", Watch,
                 "how changes in the release folder are seen: auto (polling on network "
                 "file systems, else events), events or poll")
      ->check(CLI::IsMember({"auto", "events", "poll"}));
  App.add_option("--poll-seconds", PollSeconds, "seconds between two polls of the folder (5)")
      ->check(CLI::PositiveNumber);
  App.add_option("--kept-bytes", KeptBytes,
                 "the most bytes of small files kept in memory to answer from, for every list "
                 "together: a number and B, with k, M, G or T (powers of 1000) before it (32MB; "
                 "0: none kept)")
      ->check(ProblemOf([](const std::string& given) { ParseByteCount(given); }));
}

void TZvudCommandLine::AddProxyOptions() {
  App.add_flag("--proxy-protocol,!--no-proxy-protocol", ProxyProtocol,
               "behind HAProxy (send-proxy or send-proxy-v2): every connection begins with a "
               "PROXY header naming the client; one without it is closed");
  App.add_option("--proxy-from", ProxyFrom,
                 "with --proxy-protocol: the balancers' addresses or prefixes, comma-separated "
                 "(e.g. 10.0.0.5,10.1.0.0/16); connections from any other peer are closed "
                 "unanswered (127.0.0.0/8,::1)")
      ->check(AddressPrefixesProblem);
}

void TZvudCommandLine::AddRolloutOptions() {
  App.add_option("--candidate-dir", CandidateDir,
                 "the next release's folder, which a staged rollout sends to some clients "
                 "first (none: every client gets the release folder)");
  App.add_option("--candidate-version", CandidateVersion,
                 "the version a.b.c.d of the candidate's list (the application version)")
      ->check(ProblemOf([](const std::string& given) { CandidateVersionText(given); }));
  App.add_option("--rollout-percent", RolloutPercent,
                 "the share of clients that get the candidate, 0 to 100 with up to two "
                 "decimals (0)")
      ->check(ProblemOf([](const std::string& given) { ParseSharePercent(given); }));
  App.add_option("--rollout-first", RolloutFirst,
                 "addresses or prefixes whose clients always get the candidate, "
                 "comma-separated (e.g. 10.20.0.0/16); \"\": none")
      ->check([](const std::string& given) {
        return given.empty() ? std::string() : AddressPrefixesProblem(given);
      });
  App.add_option("--rollout-schedule", RolloutSchedule,
                 "steps \"TIME PERCENT\", comma-separated, TIME in ISO 8601 with its offset "
                 "(e.g. \"2026-12-14T09:00+08:00 5, 2026-12-15T09:00+08:00 25\"); from each "
                 "step's time the share is its percent")
      ->check(ProblemOf([](const std::string& given) { ParseRolloutSchedule(given); }));
}

void TZvudCommandLine::AddBudgetOptions() {
  const auto rateProblem = ProblemOf([](const std::string& given) { ParseRate(given); });
  App.add_option("--max-rate", MaxRate,
                 "the most reply bytes per second of all clients together: a number and a "
                 "unit, B or bit, with k, M, G or T (powers of 1000) before it (e.g. 800Mbit, "
                 "100MB; a bare number is bytes; 0: no budget)")
      ->check(rateProblem);
  App.add_option("--client-rate", ClientRate,
                 "the most reply bytes per second of one connection, as --max-rate (0: no "
                 "budget)")
      ->check(rateProblem);
  App.add_option("--site-rates", SiteRates,
                 "budgets of sites: \"PREFIX RATE\", comma-separated (e.g. \"10.1.0.0/16 "
                 "20Mbit, 10.2.0.0/16 5Mbit\"); the clients in a prefix (the longest that "
                 "holds them) share its rate; \"\": none")
      ->check(ProblemOf([](const std::string& given) { ParseSiteRates(given); }));
  App.add_option("--max-transfers", MaxTransfers,
                 "file replies over 64 KiB in flight at once; further ones wait in the order "
                 "they came (0: no limit)")
      ->check(ProblemOf([](const std::string& given) { ParseTransferCount(given); }));
  App.add_option("--turn-hold", TurnHold,
                 "seconds after which a connection gives its turn back, once its file in "
                 "flight is done, while other transfers wait; it then asks again at the end "
                 "of the line")
      ->check(ProblemOf([](const std::string& given) { ParseTurnHold(given); }));
}

void TZvudCommandLine::AddObservationOptions() {
  App.add_option("--access-log", AccessLog,
                 "append one line per reply to FILE (\"-\": standard error); SIGUSR1 "
                 "reopens it")
      ->check([](const std::string& given) {
        return given.empty() ? "a file name or \"-\" expected" : std::string();
      });
  App.add_option("--metrics", Metrics,
                 "serve Prometheus metrics at http://HOST:PORT/metrics "
                 "(e.g. 127.0.0.1:9101; [::1]:9101; port 0: any free port, logged)")
      ->check([](const std::string& given) {
        return ListenAddressFrom(given) ? std::string() : "HOST:PORT expected, HOST an IP address";
      });
}

void TZvudCommandLine::AddActions() {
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
  given.ConfigGiven = !given.ConfigFile.empty();
  if (given.ConfigFile.empty()) {
    given.ConfigFile = SettingsFileOf(ExecutablePath(), kSystemSettingsFile);
  }
  TakeIfGiven(App, "--release-dir", ReleaseDir, given.ReleaseDir);
  TakeIfGiven(App, "--port", Port, given.Port);
  TakeIfGiven(App, "--upgrade-type", UpgradeType, given.UpgradeType);
  TakeIfGiven(App, "--send-timeout", SendTimeout, given.SendTimeout);
  TakeIfGiven(App, "--request-timeout", RequestTimeout, given.RequestTimeout);
  TakeIfGiven(App, "--poll-seconds", PollSeconds, given.PollSeconds);
  TakeIfGiven(App, "--kept-bytes", KeptBytes, given.KeptBytes);
  TakeIfGiven(App, "--proxy-protocol", ProxyProtocol, given.ProxyProtocol);
  TakeIfGiven(App, "--access-log", AccessLog, given.AccessLog);
  if (App.count("--proxy-from") > 0) given.ProxyFrom = ParseAddressPrefixes(ProxyFrom);
  if (App.count("--watch") > 0) given.Watch = WatchModeNamed(Watch);
  if (App.count("--app-version") > 0) given.AppVersion = VersionText(AppVersion);
  if (App.count("--metrics") > 0) given.Metrics = ListenAddressFrom(Metrics);
  TakeIfGiven(App, "--candidate-dir", CandidateDir, given.CandidateDir);
  TakeIfGiven(App, "--candidate-version", CandidateVersion, given.CandidateVersion);
  TakeIfGiven(App, "--rollout-percent", RolloutPercent, given.RolloutPercent);
  TakeIfGiven(App, "--rollout-first", RolloutFirst, given.RolloutFirst);
  TakeIfGiven(App, "--rollout-schedule", RolloutSchedule, given.RolloutSchedule);
  TakeIfGiven(App, "--max-rate", MaxRate, given.MaxRate);
  TakeIfGiven(App, "--client-rate", ClientRate, given.ClientRate);
  TakeIfGiven(App, "--site-rates", SiteRates, given.SiteRates);
  TakeIfGiven(App, "--max-transfers", MaxTransfers, given.MaxTransfers);
  TakeIfGiven(App, "--turn-hold", TurnHold, given.TurnHold);
  if (App.count("--client") > 0) {
    given.Client = ClientAddressFrom(Client);
    given.ClientText = Client;
  }
  return given;
}

void TZvudCommandLine::CheckTogether() const {
  if (App.count("--release-dir") == 0 || App.count("--candidate-dir") == 0) return;
  const std::string problem = CandidatePathProblem(ReleaseDir, CandidateDir);
  if (problem == kCandidateIsReleaseText) {
    throw CLI::ValidationError("--candidate-dir",
                               "the candidate is the release folder itself (--release-dir)");
  }
  if (problem == kCandidateInReleaseText) {
    throw CLI::ValidationError("--candidate-dir",
                               "the candidate is inside the release folder (--release-dir)");
  }
}

std::vector<std::string> TZvudCommandLine::OptionNames() const {
  std::vector<std::string> names;
  for (const CLI::Option* option : App.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

}  // namespace zv

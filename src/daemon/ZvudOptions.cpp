#include "daemon/ZvudOptions.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>

#include "platform/Process.h"
#include "platform/ProgramVersion.h"
#include "settings/ServerSettings.h"
#include "text/IniFile.h"

namespace zv {
namespace {

template <class T>
void TakeIfGiven(const CLI::Option* option, const T& value, std::optional<T>& target) {
  if (option->count() > 0) target = value;
}

// Unlike the other keys, a stored list that cannot be read is no default: which
// peers are trusted must be what the administrator wrote, or the start fails.
TAddressPrefixes StoredProxyFrom(const TIniFile& file) {
  const std::string stored = file.ReadString(kSettingsSection, "ProxyFrom", "");
  if (stored.empty()) return LoopbackPrefixes();
  try {
    return ParseAddressPrefixes(stored);
  } catch (const std::invalid_argument& error) {
    throw std::invalid_argument(std::string("ProxyFrom: ") + error.what());
  }
}

}  // namespace

std::optional<std::string> VersionText(const std::string& given) {
  int parts[4] = {};
  const char* at = given.data();
  const char* const end = given.data() + given.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
    const auto [next, error] = std::from_chars(at, end, parts[i]);
    if (error != std::errc() || next == at) return std::nullopt;
    at = next;
  }
  if (at != end) return std::nullopt;
  return FormatAppVersion(parts[0], parts[1], parts[2], parts[3]);
}

std::optional<TListenAddress> ListenAddressFrom(std::string_view given) {
  const size_t colon = given.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(given.substr(0, colon));
  const std::string_view portText = given.substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return std::nullopt;
  }
  in6_addr address{};
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) {
    host = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, host.c_str(), &address) != 1) return std::nullopt;
  } else if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
    return std::nullopt;
  }
  return TListenAddress{host, static_cast<uint16_t>(port)};
}

std::optional<TZvudOptions> ParseZvudOptions(int argc, char** argv, int& exitCode) {
  TZvudOptions options;
  std::string releaseDir;
  std::string appVersion;
  int32_t port = 0;
  int32_t upgradeType = 0;
  int32_t sendTimeout = 0;
  std::string watch;
  int32_t pollSeconds = 0;
  bool proxyProtocol = false;
  std::string proxyFrom;
  std::string accessLog;
  std::string metrics;
  CLI::App app(
      "zvud: publishes a release folder to update clients over TCP.\n"
      "Settings come from the settings file; options given here override it.",
      "zvud");
  app.get_formatter()->column_width(32);  // two blanks after every option, as help2man needs
  app.add_option("--config", options.ConfigFile,
                 "settings file (default: UpgradeServer.ini beside zvud, or "
                 "/etc/zelvane/UpgradeServer.ini for zvud installed under /usr)");
  const auto* dirOption =
      app.add_option("--release-dir", releaseDir, "the release folder to publish");
  const auto* portOption =
      app.add_option("--port", port, "TCP port to listen on (9000; 0: any free port, logged)");
  const auto* typeOption =
      app.add_option("--upgrade-type", upgradeType,
                     "upgrade method: 0 smart file mode, 1 version control mode")
          ->check(CLI::Range(-1, 1));
  const auto* versionOption =
      app.add_option("--app-version", appVersion, "application version a.b.c.d (0.0.0.0)")
          ->check([](const std::string& given) {
            return VersionText(given) ? std::string() : "four numbers joined by \".\" expected";
          });
  const auto* sendTimeoutOption =
      app.add_option("--send-timeout", sendTimeout,
                     "seconds a reply may make no progress before its connection ends "
                     "(300; 0: never)")
          ->check(CLI::NonNegativeNumber);
  const auto* watchOption =
      app.add_option("--watch", watch,
                     "how changes in the release folder are seen: auto (polling on network "
                     "file systems, else events), events or poll")
          ->check(CLI::IsMember({"auto", "events", "poll"}));
  const auto* pollOption =
      app.add_option("--poll-seconds", pollSeconds, "seconds between two polls of the folder (5)")
          ->check(CLI::PositiveNumber);
  app.add_flag("--check", options.Check,
               "read the settings as a start would, check the folder and the port, print what "
               "would be published and exit (0: good, 1: not)");
  app.set_version_flag("--version", VersionLine("zvud"), "print the version and exit");
  const auto* proxyOption = app.add_flag(
      "--proxy-protocol,!--no-proxy-protocol", proxyProtocol,
      "behind HAProxy (send-proxy or send-proxy-v2): every connection begins with a PROXY "
      "header naming the client; one without it is closed");
  const auto* proxyFromOption =
      app.add_option("--proxy-from", proxyFrom,
                     "with --proxy-protocol: the balancers' addresses or prefixes, comma-separated "
                     "(e.g. 10.0.0.5,10.1.0.0/16); connections from any other peer are closed "
                     "unanswered (127.0.0.0/8,::1)")
          ->check([](const std::string& given) {
            try {
              ParseAddressPrefixes(given);
              return std::string();
            } catch (const std::invalid_argument& error) {
              return std::string(error.what());
            }
          });
  const auto* accessLogOption =
      app.add_option("--access-log", accessLog,
                     "append one line per reply to FILE (\"-\": standard error); SIGUSR1 "
                     "reopens it")
          ->check([](const std::string& given) {
            return given.empty() ? "a file name or \"-\" expected" : std::string();
          });
  const auto* metricsOption =
      app.add_option("--metrics", metrics,
                     "serve Prometheus metrics at http://HOST:PORT/metrics "
                     "(e.g. 127.0.0.1:9101; [::1]:9101; port 0: any free port, logged)")
          ->check([](const std::string& given) {
            return ListenAddressFrom(given) ? std::string()
                                            : "HOST:PORT expected, HOST an IP address";
          });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    exitCode = app.exit(error) == 0 ? 0 : 2;
    return std::nullopt;
  }
  if (options.ConfigFile.empty()) {
    options.ConfigFile = SettingsFileOf(ExecutablePath(), kSystemSettingsFile);
  }
  TakeIfGiven(dirOption, releaseDir, options.ReleaseDir);
  TakeIfGiven(portOption, port, options.Port);
  TakeIfGiven(typeOption, upgradeType, options.UpgradeType);
  TakeIfGiven(sendTimeoutOption, sendTimeout, options.SendTimeout);
  TakeIfGiven(pollOption, pollSeconds, options.PollSeconds);
  TakeIfGiven(proxyOption, proxyProtocol, options.ProxyProtocol);
  if (proxyFromOption->count() > 0) options.ProxyFrom = ParseAddressPrefixes(proxyFrom);
  if (watchOption->count() > 0) options.Watch = WatchModeNamed(watch);
  if (versionOption->count() > 0) options.AppVersion = VersionText(appVersion);
  if (metricsOption->count() > 0) options.Metrics = ListenAddressFrom(metrics);
  TakeIfGiven(accessLogOption, accessLog, options.AccessLog);
  return options;
}

TZvudSettings LoadZvudSettings(const TZvudOptions& options) {
  const TIniFile file(options.ConfigFile);
  const TStoredSettings stored = ReadStoredSettings(file);
  TZvudSettings settings;
  settings.ReleaseDir = options.ReleaseDir.value_or(stored.ReleasePath);
  settings.Port = options.Port.value_or(stored.ServicePort);
  // The window's method selection holds -1 (none), 0 or 1 whatever the file says.
  settings.UpgradeType = std::clamp(options.UpgradeType.value_or(stored.UpgradeType), -1, 1);
  settings.AppVersion =
      options.AppVersion ? *options.AppVersion : AppVersionFromStored(stored.AppVersion);
  const int32_t storedTimeout =
      file.ReadInteger(kSettingsSection, "SendTimeout", settings.SendTimeout);
  settings.SendTimeout =
      options.SendTimeout.value_or(storedTimeout < 0 ? settings.SendTimeout : storedTimeout);
  // An unknown stored mode falls back to the default, as an unreadable integer does.
  settings.Watch =
      options.Watch.value_or(WatchModeNamed(file.ReadString(kSettingsSection, "WatchMode", "auto"))
                                 .value_or(settings.Watch));
  settings.PollSeconds = options.PollSeconds.value_or(settings.PollSeconds);
  settings.ProxyProtocol =
      options.ProxyProtocol.value_or(file.ReadInteger(kSettingsSection, "ProxyProtocol", 0) != 0);
  settings.ProxyFrom = options.ProxyFrom ? *options.ProxyFrom : StoredProxyFrom(file);
  return settings;
}

std::optional<TWatchMode> WatchModeNamed(std::string_view name) {
  if (name == "auto") return TWatchMode::Auto;
  if (name == "events") return TWatchMode::Events;
  if (name == "poll") return TWatchMode::Poll;
  return std::nullopt;
}

}  // namespace zv

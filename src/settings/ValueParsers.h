#pragma once

// The parsers of the settings' values: each reads one value's text, as the
// settings file or zvud's command line gives it, and raises std::invalid_argument
// quoting the text when it cannot; each has the text that reads back as the
// same value. A kind bundles them for the table of directives (Directives.h):
// its name, what --help shows for it, its parser and its text. Pure functions;
// thread-safe.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/AddressPrefix.h"
#include "settings/BudgetSettings.h"
#include "settings/RolloutSettings.h"
#include "settings/WatchMode.h"

namespace zv {

// Where a listening socket of zvud's own binds: an IPv4 address, or an IPv6
// address (given within brackets), and a port (0: the system chooses).
struct TListenAddress {
  std::string Host;  // without brackets
  uint16_t Port = 0;
  friend bool operator==(const TListenAddress&, const TListenAddress&) = default;
};

// "HOST:PORT" with HOST an IPv4 address or "[IPv6 address]"; nullopt otherwise.
std::optional<TListenAddress> ListenAddressFrom(std::string_view given);
// "127.0.0.1:9101", "[::1]:9101": as ListenAddressFrom reads it.
std::string ListenAddressText(const TListenAddress& address);

// "%d.%d.%d.%d" from a version given as four decimal numbers joined by ".";
// nullopt when it is not.
std::optional<std::string> VersionText(const std::string& given);

// "auto", "events" or "poll"; nullopt for anything else.
std::optional<TWatchMode> WatchModeNamed(std::string_view name);
std::string WatchModeText(TWatchMode mode);

// The parsers the table uses beside those of BudgetSettings.h and RolloutSettings.h.
// An integer as the settings file has always read one (TIniFile::ReadInteger).
int32_t ParseInteger(std::string_view text);
// The upgrade method: -1 (none), 0 or 1.
int32_t ParseUpgradeMethod(std::string_view text);
// Whole seconds, 0 or more; a period, 1 or more.
int32_t ParseSeconds(std::string_view text);
int32_t ParsePeriod(std::string_view text);
// Four decimal numbers joined by ".", as the version text (VersionText).
std::string ParseVersion(std::string_view text);
// Empty, or a version as CandidateVersionText reads it.
std::string ParseOptionalVersion(std::string_view text);
TWatchMode ParseWatchMode(std::string_view text);
// On or off, written as an integer: anything but 0 is on.
bool ParseSwitch(std::string_view text);
// Addresses and prefixes, comma-separated; empty or blank: none.
TAddressPrefixes ParsePrefixList(std::string_view text);
// As ParsePrefixList, but empty is this host's own (loopback).
TAddressPrefixes ParseTrustedPrefixes(std::string_view text);
// HOST:PORT of a listening socket; empty: none.
std::optional<TListenAddress> ParseListenAddress(std::string_view text);
std::string ListenAddressOrNone(const std::optional<TListenAddress>& address);

namespace value {

// A name given as a template argument.
template <size_t Size>
struct TName {
  char Text[Size];
  constexpr TName(const char (&text)[Size]) { std::copy_n(text, Size, Text); }
  constexpr std::string_view View() const { return {Text, Size - 1}; }
};

// A kind of value: its name, what --help shows for it, its parser and the text
// of a value that the parser reads back as the same value.
template <TName KindName, auto ParseText, auto ShowValue, TName Type = "TEXT">
struct TKind {
  static constexpr std::string_view Name = KindName.View();
  static constexpr std::string_view TypeName = Type.View();
  static auto Parse(std::string_view text) { return ParseText(text); }
  template <class TValue>
  static std::string Text(const TValue& value) {
    return ShowValue(value);
  }
};

inline std::string Same(const std::string& text) { return text; }
inline std::string Number(int64_t value) { return std::to_string(value); }
inline std::string SwitchText(bool on) { return on ? "1" : "0"; }
inline std::string AsWritten(std::string_view text) { return std::string(text); }

using TInteger = TKind<"integer", ParseInteger, Number, "INT">;
using TUpgradeMethod = TKind<"upgrade method", ParseUpgradeMethod, Number, "INT:INT in [-1 - 1]">;
using TSeconds = TKind<"seconds", ParseSeconds, Number, "INT:NONNEGATIVE">;
using TPeriod = TKind<"period", ParsePeriod, Number, "INT:POSITIVE">;
using TText = TKind<"text", AsWritten, Same>;
using TVersion = TKind<"version", ParseVersion, Same>;
using TOptionalVersion = TKind<"version or empty", ParseOptionalVersion, Same>;
using TWatch = TKind<"watch mode", ParseWatchMode, WatchModeText, "TEXT:{auto,events,poll}">;
// On the command line a flag and its "--no-" form.
using TSwitch = TKind<"switch", ParseSwitch, SwitchText, "">;
using TPrefixes = TKind<"prefix list", ParsePrefixList, AddressPrefixesText>;
using TTrustedPrefixes = TKind<"trusted prefix list", ParseTrustedPrefixes, AddressPrefixesText>;
using TListen = TKind<"listen address", ParseListenAddress, ListenAddressOrNone>;
using TSize = TKind<"size", ParseByteCount, RateText>;
using TRate = TKind<"rate", ParseRate, RateText>;
using TSites = TKind<"site rates", ParseSiteRates, SiteRatesText>;
using TCount = TKind<"count", ParseTransferCount, Number>;
using THold = TKind<"duration", ParseTurnHold, Number>;
using TPercent = TKind<"percent", ParseSharePercent, SharePercentText>;
using TSchedule = TKind<"schedule", ParseRolloutSchedule, RolloutScheduleText>;

}  // namespace value
}  // namespace zv

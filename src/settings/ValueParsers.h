#pragma once

// The parsers of the settings' values: each reads one value's text, as the
// settings file or zvud's command line gives it, and raises std::invalid_argument
// quoting the text when it cannot; each has the text that reads back as the
// same value. A kind bundles them for the table of directives (Directives.h):
// its name, what --help shows for it, Parse and Text. Pure functions; thread-safe.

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

namespace value {

// An integer as the settings file has always read one (TIniFile::ReadInteger).
struct TInteger {
  static constexpr std::string_view Name = "integer";
  static constexpr std::string_view TypeName = "INT";
  static int32_t Parse(std::string_view text);
  static std::string Text(int32_t value);
};

// The upgrade method: -1 (none), 0 or 1.
struct TUpgradeMethod {
  static constexpr std::string_view Name = "upgrade method";
  static constexpr std::string_view TypeName = "INT:INT in [-1 - 1]";
  static int32_t Parse(std::string_view text);
  static std::string Text(int32_t value) { return TInteger::Text(value); }
};

// Whole seconds, 0 or more.
struct TSeconds {
  static constexpr std::string_view Name = "seconds";
  static constexpr std::string_view TypeName = "INT:NONNEGATIVE";
  static int32_t Parse(std::string_view text);
  static std::string Text(int32_t value) { return TInteger::Text(value); }
};

// Whole seconds, 1 or more.
struct TPeriod {
  static constexpr std::string_view Name = "period";
  static constexpr std::string_view TypeName = "INT:POSITIVE";
  static int32_t Parse(std::string_view text);
  static std::string Text(int32_t value) { return TInteger::Text(value); }
};

// A text taken as it is: a path, a stored version.
struct TText {
  static constexpr std::string_view Name = "text";
  static constexpr std::string_view TypeName = "TEXT";
  static std::string Parse(std::string_view text) { return std::string(text); }
  static std::string Text(const std::string& value) { return value; }
};

// Four decimal numbers joined by ".", kept as the version text.
struct TVersion {
  static constexpr std::string_view Name = "version";
  static constexpr std::string_view TypeName = "TEXT";
  static std::string Parse(std::string_view text);
  static std::string Text(const std::string& value) { return value; }
};

// A version as CandidateVersionText reads it; empty: none given.
struct TOptionalVersion {
  static constexpr std::string_view Name = "version or empty";
  static constexpr std::string_view TypeName = "TEXT";
  static std::string Parse(std::string_view text);
  static std::string Text(const std::string& value) { return value; }
};

struct TWatch {
  static constexpr std::string_view Name = "watch mode";
  static constexpr std::string_view TypeName = "TEXT:{auto,events,poll}";
  static TWatchMode Parse(std::string_view text);
  static std::string Text(TWatchMode mode) { return WatchModeText(mode); }
};

// On or off, written as an integer: anything but 0 is on. On the command line a
// flag and its "--no-" form.
struct TSwitch {
  static constexpr std::string_view Name = "switch";
  static constexpr std::string_view TypeName = "";
  static bool Parse(std::string_view text) { return TInteger::Parse(text) != 0; }
  static std::string Text(bool on) { return on ? "1" : "0"; }
};

// Addresses and prefixes, comma-separated; empty or blank: none.
struct TPrefixes {
  static constexpr std::string_view Name = "prefix list";
  static constexpr std::string_view TypeName = "TEXT";
  static TAddressPrefixes Parse(std::string_view text);
  static std::string Text(const TAddressPrefixes& prefixes) {
    return AddressPrefixesText(prefixes);
  }
};

// Addresses and prefixes, comma-separated; empty: this host's own (loopback).
struct TTrustedPrefixes {
  static constexpr std::string_view Name = "trusted prefix list";
  static constexpr std::string_view TypeName = "TEXT";
  static TAddressPrefixes Parse(std::string_view text);
  static std::string Text(const TAddressPrefixes& prefixes) {
    return AddressPrefixesText(prefixes);
  }
};

// HOST:PORT of a listening socket; empty: none.
struct TListen {
  static constexpr std::string_view Name = "listen address";
  static constexpr std::string_view TypeName = "TEXT";
  static std::optional<TListenAddress> Parse(std::string_view text);
  static std::string Text(const std::optional<TListenAddress>& address) {
    return address ? ListenAddressText(*address) : std::string();
  }
};

// A count of bytes, "32MB" (ParseByteCount).
struct TSize {
  static constexpr std::string_view Name = "size";
  static constexpr std::string_view TypeName = "TEXT";
  static uint64_t Parse(std::string_view text) { return ParseByteCount(text); }
  static std::string Text(uint64_t bytes) { return RateText(bytes); }
};

// Bytes per second, "800Mbit" (ParseRate).
struct TRate {
  static constexpr std::string_view Name = "rate";
  static constexpr std::string_view TypeName = "TEXT";
  static uint64_t Parse(std::string_view text) { return ParseRate(text); }
  static std::string Text(uint64_t rate) { return RateText(rate); }
};

struct TSites {
  static constexpr std::string_view Name = "site rates";
  static constexpr std::string_view TypeName = "TEXT";
  static TSiteRates Parse(std::string_view text) { return ParseSiteRates(text); }
  static std::string Text(const TSiteRates& sites) { return SiteRatesText(sites); }
};

struct TCount {
  static constexpr std::string_view Name = "count";
  static constexpr std::string_view TypeName = "TEXT";
  static uint32_t Parse(std::string_view text) { return ParseTransferCount(text); }
  static std::string Text(uint32_t count) { return std::to_string(count); }
};

// Whole seconds of a hold, 0 to a day (ParseTurnHold).
struct THold {
  static constexpr std::string_view Name = "duration";
  static constexpr std::string_view TypeName = "TEXT";
  static uint32_t Parse(std::string_view text) { return ParseTurnHold(text); }
  static std::string Text(uint32_t seconds) { return std::to_string(seconds); }
};

// A percent in basis points (ParseSharePercent).
struct TPercent {
  static constexpr std::string_view Name = "percent";
  static constexpr std::string_view TypeName = "TEXT";
  static uint32_t Parse(std::string_view text) { return ParseSharePercent(text); }
  static std::string Text(uint32_t share) { return SharePercentText(share); }
};

struct TSchedule {
  static constexpr std::string_view Name = "schedule";
  static constexpr std::string_view TypeName = "TEXT";
  static TRolloutSchedule Parse(std::string_view text) { return ParseRolloutSchedule(text); }
  static std::string Text(const TRolloutSchedule& schedule) {
    return RolloutScheduleText(schedule);
  }
};

}  // namespace value
}  // namespace zv

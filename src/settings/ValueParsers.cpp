/*
 * Reads one setting's text into a typed value and writes it back. ListenAddressFrom, VersionText
 * and WatchModeNamed judge the form and return nullopt for a bad one; the Parse functions above
 * them turn that into an exception quoting the text. The integer parsers share IntegerFrom and
 * differ in their bounds and messages. Where an empty text has a meaning of its own, it is settled
 * before the form is judged.
 */
#include "settings/ValueParsers.h"

#include <arpa/inet.h>

#include <charconv>

#include "net/PortNumber.h"
#include "settings/ServerSettings.h"
#include "settings/SettingsText.h"
#include "text/IniFile.h"

namespace zv {
namespace {

using namespace settings_text;

// An integer of at least `least`.
int32_t IntegerFrom(std::string_view text, int32_t least, std::string_view what) {
  int32_t value = 0;
  // `value` is compared only after a successful read. With INT32_MIN as `least`, only a failed
  // read is refused.
  if (!ParseIniInteger(text, value) || value < least) Refuse(text, what);
  return value;
}

// Both directions walk this one table, so a mode's name and its text cannot drift apart. Names
// match exactly, case included.
constexpr std::pair<std::string_view, TWatchMode> kWatchModes[] = {
    {"auto", TWatchMode::Auto}, {"events", TWatchMode::Events}, {"poll", TWatchMode::Poll}};

}  // namespace

std::optional<TListenAddress> ListenAddressFrom(std::string_view given) {
  // inet_pton reads a C string and would stop at a NUL, taking "10.1.0.0\0junk"
  // for 10.1.0.0 and keeping the junk as the host's name.
  if (given.find('\0') != std::string_view::npos) return std::nullopt;
  // The last colon, since an IPv6 host has its own: "[::1]:9101" splits into "[::1]" and "9101".
  const size_t colon = given.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(given.substr(0, colon));
  const std::string_view portText = given.substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is no digit, so `end` must be checked to refuse
  // "80x". The port is tested before it is narrowed to uint16_t below, where 70000 would wrap to
  // 4464.
  if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() ||
      !IsPortNumber(port, true)) {
    return std::nullopt;
  }
  // Filled only to test the form. The host is kept as written, so two spellings of one IPv6
  // address compare as different.
  in6_addr address{};
  // The size test comes first because ":80" leaves the host empty, and front() needs a character.
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) {
    host = host.substr(1, host.size() - 2);
    // Only a bracketed host is tried as IPv6; "::1:9101" goes to the IPv4 test with the host "::1"
    // and is refused.
    if (inet_pton(AF_INET6, host.c_str(), &address) != 1) return std::nullopt;
  } else if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
    return std::nullopt;
  }
  return TListenAddress{host, static_cast<uint16_t>(port)};
}

std::string ListenAddressText(const TListenAddress& address) {
  // A colon occurs only in an IPv6 host, so it tells when the brackets must be put back.
  const bool v6 = address.Host.find(':') != std::string::npos;
  return (v6 ? "[" + address.Host + "]" : address.Host) + ":" + std::to_string(address.Port);
}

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
    // Stops on a missing number or one too large for an int. Whatever follows the digits is judged
    // by the next round, which demands a ".", or by the test after the loop.
    if (error != std::errc() || next == at) return std::nullopt;
    at = next;
  }
  // Refuses a rest such as the ".5" of "1.2.3.4.5".
  if (at != end) return std::nullopt;
  return FormatAppVersion(parts[0], parts[1], parts[2], parts[3]);
}

std::optional<TWatchMode> WatchModeNamed(std::string_view name) {
  for (const auto& [modeName, mode] : kWatchModes) {
    if (modeName == name) return mode;
  }
  return std::nullopt;
}

std::string WatchModeText(TWatchMode mode) {
  for (const auto& [modeName, each] : kWatchModes) {
    if (each == mode) return std::string(modeName);
  }
  // Reached only for a value outside the table.
  return {};
}

int32_t ParseInteger(std::string_view text) {
  return IntegerFrom(text, INT32_MIN, "is not an integer");
}

int32_t ParseUpgradeMethod(std::string_view text) {
  const int32_t method = IntegerFrom(text, -1, "is not -1, 0 or 1");
  // IntegerFrom checks the lower bound only, so the upper one is tested here with the same
  // message.
  if (method > 1) Refuse(text, "is not -1, 0 or 1");
  return method;
}

int32_t ParseSeconds(std::string_view text) {
  return IntegerFrom(text, 0, "is not a whole number of seconds, 0 or more");
}

int32_t ParsePeriod(std::string_view text) {
  return IntegerFrom(text, 1, "is not a whole number of seconds, 1 or more");
}

std::string ParseVersion(std::string_view text) {
  std::optional<std::string> version = VersionText(std::string(text));
  if (!version) Refuse(text, "is not four numbers joined by \".\"");
  return *version;
}

std::string ParseOptionalVersion(std::string_view text) {
  // Only a text of no characters means no version; a blank one goes on to CandidateVersionText and
  // is refused.
  return text.empty() ? std::string() : CandidateVersionText(text);
}

TWatchMode ParseWatchMode(std::string_view text) {
  const std::optional<TWatchMode> mode = WatchModeNamed(text);
  if (!mode) Refuse(text, "is not auto, events or poll");
  return *mode;
}

// "2" and "-1" are on as well; a text that is no integer raises instead of counting as off.
bool ParseSwitch(std::string_view text) { return ParseInteger(text) != 0; }

TAddressPrefixes ParsePrefixList(std::string_view text) {
  if (Trimmed(text).empty()) return {};
  return ParseAddressPrefixes(text);
}

TAddressPrefixes ParseTrustedPrefixes(std::string_view text) {
  // Nothing is trimmed here, unlike in ParsePrefixList: a blank text goes to ParseAddressPrefixes
  // and does not stand for loopback.
  if (text.empty()) return LoopbackPrefixes();
  return ParseAddressPrefixes(text);
}

std::optional<TListenAddress> ParseListenAddress(std::string_view text) {
  // Separates the two meanings of nullopt: an empty text returns it as "none", while a malformed
  // one gets it from ListenAddressFrom and raises.
  if (text.empty()) return std::nullopt;
  std::optional<TListenAddress> address = ListenAddressFrom(text);
  if (!address) {
    Refuse(text,
           "is no HOST:PORT: HOST:PORT expected, HOST an IPv4 address or an IPv6 address "
           "in brackets");
  }
  return address;
}

std::string ListenAddressOrNone(const std::optional<TListenAddress>& address) {
  // An unset address becomes the empty text, which ParseListenAddress reads back as unset.
  return address ? ListenAddressText(*address) : std::string();
}

}  // namespace zv

#include "net/ProxyHeader.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zv {
namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::string_view kV2Signature{"\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12};

constexpr uint8_t kV2Version = 0x2;
constexpr uint8_t kCommandLocal = 0x0;
constexpr uint8_t kCommandProxy = 0x1;
constexpr uint8_t kFamilyNone = 0x00;
constexpr uint8_t kTcpOverIPv4 = 0x11;
constexpr uint8_t kTcpOverIPv6 = 0x21;
// Source and destination addresses, then source and destination ports.
constexpr size_t kIPv4Block = 4 + 4 + 2 + 2;
constexpr size_t kIPv6Block = 16 + 16 + 2 + 2;

TProxyHeaderParse NeedMore() { return {}; }
TProxyHeaderParse Bad() {
  TProxyHeaderParse parse;
  parse.Status = TProxyHeaderParse::Bad;
  return parse;
}
// A header that names no client: the connection's own address stands.
TProxyHeaderParse Complete(size_t consumed) {
  TProxyHeaderParse parse;
  parse.Status = TProxyHeaderParse::Complete;
  parse.Consumed = consumed;
  return parse;
}
// A header that names the client at `address`, of `family`.
TProxyHeaderParse Complete(size_t consumed, int family, const void* address);
TProxyHeaderParse CompleteLocal(size_t consumed) {
  TProxyHeaderParse parse = Complete(consumed);
  parse.Local = true;
  return parse;
}

// Whether `input` and `expected` agree on their common beginning.
bool AgreesWith(std::string_view input, std::string_view expected) {
  const size_t common = std::min(input.size(), expected.size());
  return input.substr(0, common) == expected.substr(0, common);
}

// An IPv4-mapped IPv6 address is the IPv4 client of a dual-stack balancer: it is
// named as IPv4, so that one client has one spelling whichever way it came.
std::string AddressText(int family, const void* address) {
  if (family == AF_INET6) {
    const auto* bytes = static_cast<const unsigned char*>(address);
    constexpr std::array<unsigned char, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes, kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
      return AddressText(AF_INET, bytes + kMappedPrefix.size());
    }
  }
  std::array<char, INET6_ADDRSTRLEN> text{};
  inet_ntop(family, address, text.data(), text.size());
  return text.data();
}

// The 16 bytes of an address of `family`, an IPv4 one's IPv4-mapped.
TAddressBytes AddressBytes(int family, const void* address) {
  if (family == AF_INET6) {
    TAddressBytes bytes{};
    std::memcpy(bytes.data(), address, bytes.size());
    return bytes;
  }
  std::array<uint8_t, 4> ipv4{};
  std::memcpy(ipv4.data(), address, ipv4.size());
  return MappedAddress(ipv4);
}

TProxyHeaderParse Complete(size_t consumed, int family, const void* address) {
  TProxyHeaderParse parse = Complete(consumed);
  parse.SourceBytes = AddressBytes(family, address);
  parse.SourceAddress = AddressText(AF_INET6, parse.SourceBytes->data());
  return parse;
}

// Only the characters addresses of `family` are written with: digits and dots,
// and for IPv6 hex digits and colons too.
bool IsAddressSpelling(int family, std::string_view text) {
  return std::all_of(text.begin(), text.end(), [family](char c) {
    if (c >= '0' && c <= '9') return true;
    if (c == '.') return true;
    if (family == AF_INET) return false;
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':';
  });
}

// The address `text` spells in `family`, written to `address`; false when it
// spells none. inet_pton reads a C string and so would stop at a NUL, taking
// "1.2.3.4\0junk" for 1.2.3.4: every byte is checked here first.
bool ParseAddress(int family, std::string_view text, void* address) {
  if (text.size() >= INET6_ADDRSTRLEN || !IsAddressSpelling(family, text)) return false;
  const std::string terminated(text);
  return inet_pton(family, terminated.c_str(), address) == 1;
}

// A decimal port of one to five digits, no sign, at most 65535, and no leading
// zero: a balancer writes a port one way only, so any other spelling is not one.
bool ValidPort(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value <= 0xFFFF;
}

// The fields of a v1 line between "PROXY " and "\r\n", split at single spaces;
// an empty field (two spaces, or one at either end) stays in as empty.
std::vector<std::string_view> SplitFields(std::string_view fields) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t space = fields.find(' ', start);
    parts.push_back(fields.substr(start, space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return parts;
}

// "TCP4 SRC DST SPORT DPORT" or "TCP6 ..."; anything may follow "UNKNOWN".
TProxyHeaderParse ParseV1Fields(std::string_view fields, size_t consumed) {
  if (fields == "UNKNOWN" || fields.starts_with("UNKNOWN ")) return Complete(consumed);
  const std::vector<std::string_view> parts = SplitFields(fields);
  if (parts.size() != 5) return Bad();
  int family = 0;
  if (parts[0] == "TCP4") {
    family = AF_INET;
  } else if (parts[0] == "TCP6") {
    family = AF_INET6;
  } else {
    return Bad();
  }
  std::array<unsigned char, 16> source{};
  std::array<unsigned char, 16> destination{};
  if (!ParseAddress(family, parts[1], source.data()) ||
      !ParseAddress(family, parts[2], destination.data()) || !ValidPort(parts[3]) ||
      !ValidPort(parts[4])) {
    return Bad();
  }
  return Complete(consumed, family, source.data());
}

TProxyHeaderParse ParseV1(std::string_view input) {
  if (!AgreesWith(input, kV1Prefix)) return Bad();
  // The line ends at the first CR, which LF must follow, within the longest line.
  const std::string_view window = input.substr(0, kMaxProxyHeaderV1);
  const size_t end = window.find_first_of("\r\n");
  if (end == std::string_view::npos) {
    return window.size() == kMaxProxyHeaderV1 ? Bad() : NeedMore();
  }
  if (window[end] == '\n' || end < kV1Prefix.size()) return Bad();
  if (end + 1 == window.size()) return window.size() == kMaxProxyHeaderV1 ? Bad() : NeedMore();
  if (window[end + 1] != '\n') return Bad();
  return ParseV1Fields(window.substr(kV1Prefix.size(), end - kV1Prefix.size()), end + 2);
}

uint8_t Byte(std::string_view input, size_t at) { return static_cast<uint8_t>(input[at]); }

// Whether a PROXY command's family byte names TCP over IPv4 or IPv6 with a block
// long enough for its addresses, or the unspecified family, which names no client.
bool V2AddressFits(uint8_t family, size_t length) {
  switch (family) {
    case kFamilyNone:
      return true;
    case kTcpOverIPv4:
      return length >= kIPv4Block;
    case kTcpOverIPv6:
      return length >= kIPv6Block;
    default:
      return false;
  }
}

TProxyHeaderParse ParseV2(std::string_view input) {
  if (!AgreesWith(input, kV2Signature)) return Bad();
  constexpr size_t kCommandAt = kV2Signature.size();
  constexpr size_t kFamilyAt = kCommandAt + 1;
  constexpr size_t kLengthAt = kFamilyAt + 1;
  if (input.size() <= kCommandAt) return NeedMore();
  const uint8_t versionAndCommand = Byte(input, kCommandAt);
  const uint8_t command = versionAndCommand & 0x0F;
  if (versionAndCommand >> 4 != kV2Version ||
      (command != kCommandLocal && command != kCommandProxy)) {
    return Bad();
  }
  // LOCAL: the balancer speaks for itself, whatever the block holds.
  const bool local = command == kCommandLocal;
  if (input.size() < kProxyHeaderV2Fixed) {
    if (!local && input.size() > kFamilyAt && !V2AddressFits(Byte(input, kFamilyAt), 0xFFFF)) {
      return Bad();
    }
    return NeedMore();
  }
  const uint8_t family = Byte(input, kFamilyAt);
  const size_t length = size_t{Byte(input, kLengthAt)} << 8 | Byte(input, kLengthAt + 1);
  if (!local && !V2AddressFits(family, length)) return Bad();
  const size_t consumed = kProxyHeaderV2Fixed + length;
  if (input.size() < consumed) return NeedMore();
  // TLVs after the addresses tell nothing the service uses: they are skipped.
  if (local) return CompleteLocal(consumed);
  if (family == kFamilyNone) return Complete(consumed);
  const char* const block = input.data() + kProxyHeaderV2Fixed;
  return Complete(consumed, family == kTcpOverIPv4 ? AF_INET : AF_INET6, block);
}

}  // namespace

TProxyHeaderParse ParseProxyHeader(std::string_view input) {
  if (input.empty()) return NeedMore();
  if (input[0] == kV1Prefix[0]) return ParseV1(input);
  if (input[0] == kV2Signature[0]) return ParseV2(input);
  return Bad();
}

}  // namespace zv

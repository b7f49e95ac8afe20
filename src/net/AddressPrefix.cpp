/*
 * Text entries become 16-byte prefixes with a length counted in 128 bits, and matching compares
 * leading bits. ParseAddressPrefix moves IPv4 into the mapped range and shifts its length by 96;
 * PrefixText undoes both for output. Parsing refuses entries with bits set past the length, so
 * equal networks have equal values.
 */
#include "net/AddressPrefix.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace zv {
namespace {

constexpr int kMappedBits = 96;  // ::ffff:0:0/96 holds the IPv4 addresses
constexpr int kAllBits = 128;

std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool IsMapped(const TAddressBytes& bytes) {
  // Ten zero bytes and then FF FF, the layout MappedAddress writes.
  return std::all_of(bytes.begin(), bytes.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         bytes[10] == 0xFF && bytes[11] == 0xFF;
}

// Whether the first `length` bits of `a` and `b` agree.
bool SameLeadingBits(const TAddressBytes& a, const TAddressBytes& b, int length) {
  const auto whole = static_cast<size_t>(length / 8);
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  const int rest = length % 8;
  // At length 128 `whole` is 16, and going on would read past the array.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// Clears each bit from `length` on, the highest bit of a byte first: bit 108 is 0x08 in byte 13.
// Length 128 changes nothing.
TAddressBytes Masked(TAddressBytes bytes, int length) {
  for (int bit = length; bit < kAllBits; ++bit) {
    bytes[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  }
  return bytes;
}

std::string PrefixText(const TAddressPrefix& prefix) {
  const bool ipv4 = IsMapped(prefix.Bytes) && prefix.Length >= kMappedBits;
  char text[INET6_ADDRSTRLEN] = {};
  if (ipv4) {
    inet_ntop(AF_INET, prefix.Bytes.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, prefix.Bytes.data(), text, sizeof text);
  }
  if (prefix.Length == kAllBits) return text;
  return std::string(text) + "/" +
         std::to_string(ipv4 ? prefix.Length - kMappedBits : prefix.Length);
}

std::invalid_argument Invalid(std::string_view entry, const std::string& why) {
  return std::invalid_argument("\"" + std::string(entry) + "\": " + why);
}

// from_chars takes a minus sign, hence the test for less than 0, and stops at the first other
// character, hence the test of `end`: "8x" is refused. "008" passes as 8.
int PrefixLength(std::string_view entry, std::string_view digits, int maximum) {
  int length = -1;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (digits.empty() || digits.size() > 3 || error != std::errc() ||
      end != digits.data() + digits.size() || length < 0 || length > maximum) {
    throw Invalid(entry, "the prefix length must be a number from 0 to " + std::to_string(maximum));
  }
  return length;
}

}  // namespace

TAddressPrefix ParseAddressPrefix(std::string_view given) {
  const std::string_view entry = Trimmed(given);
  if (entry.empty()) throw Invalid(given, "an empty entry; list addresses separated by commas");
  const size_t slash = entry.find('/');
  // Copied because inet_pton needs a terminated string; without a slash, npos takes the whole
  // entry.
  const std::string address(entry.substr(0, slash));
  TAddressPrefix prefix;
  int maximum = kAllBits;
  std::array<uint8_t, 4> ipv4{};
  if (inet_pton(AF_INET, address.c_str(), ipv4.data()) == 1) {
    prefix.Bytes = MappedAddress(ipv4);
    maximum = kAllBits - kMappedBits;
  } else if (inet_pton(AF_INET6, address.c_str(), prefix.Bytes.data()) != 1) {
    throw Invalid(entry, "not an IPv4 or IPv6 address");
  }
  const int length = slash == std::string_view::npos
                         ? maximum
                         : PrefixLength(entry, entry.substr(slash + 1), maximum);
  prefix.Length = length + (kAllBits - maximum);
  if (Masked(prefix.Bytes, prefix.Length) != prefix.Bytes) {
    const TAddressPrefix meant{Masked(prefix.Bytes, prefix.Length), prefix.Length};
    throw Invalid(entry, "bits are set past the prefix length; the network is " +
                             AddressPrefixesText({meant}));
  }
  return prefix;
}

// An empty list or a trailing comma yields an empty entry, which raises; one bad entry rejects the
// whole list.
TAddressPrefixes ParseAddressPrefixes(std::string_view list) {
  TAddressPrefixes prefixes;
  for (;;) {
    const size_t comma = list.find(',');
    prefixes.push_back(ParseAddressPrefix(list.substr(0, comma)));
    if (comma == std::string_view::npos) return prefixes;
    list.remove_prefix(comma + 1);
  }
}

std::string AddressPrefixesText(const TAddressPrefixes& prefixes) {
  std::string text;
  for (const TAddressPrefix& prefix : prefixes) {
    if (!text.empty()) text += ", ";
    text += PrefixText(prefix);
  }
  return text;
}

TAddressPrefixes LoopbackPrefixes() {
  TAddressBytes ipv6Loopback{};
  ipv6Loopback[15] = 1;
  return {{MappedAddress({127, 0, 0, 0}), kMappedBits + 8}, {ipv6Loopback, kAllBits}};
}

TAddressBytes MappedAddress(const std::array<uint8_t, 4>& ipv4) {
  TAddressBytes bytes{};
  bytes[10] = 0xFF;
  bytes[11] = 0xFF;
  std::copy(ipv4.begin(), ipv4.end(), bytes.begin() + 12);
  return bytes;
}

bool PrefixContains(const TAddressPrefix& prefix, const TAddressBytes& address) {
  return SameLeadingBits(prefix.Bytes, address, prefix.Length);
}

// An empty list contains no address.
bool PrefixesContain(const TAddressPrefixes& prefixes, const TAddressBytes& address) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const TAddressPrefix& prefix) { return PrefixContains(prefix, address); });
}

}  // namespace zv

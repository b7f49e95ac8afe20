#pragma once

// IPv4 and IPv6 address prefixes ("10.0.0.0/8", "::1"), as an administrator
// lists the peers a server trusts: the load balancers allowed to name clients in
// a PROXY header.
//
// An IPv4 prefix is kept as its IPv4-mapped IPv6 form (::ffff:a.b.c.d, length
// plus 96), so that one 16-byte comparison serves both families and an IPv4
// peer seen through an IPv6 socket matches the same entries.
//
// Pure functions over values; thread-safe.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

using TAddressBytes = std::array<uint8_t, 16>;

struct TAddressPrefix {
  TAddressBytes Bytes{};  // the bits past Length are zero
  int Length = 0;         // of the 128 bits
  friend bool operator==(const TAddressPrefix&, const TAddressPrefix&) = default;
};

using TAddressPrefixes = std::vector<TAddressPrefix>;

// One entry: an address, or an address, "/" and a prefix length (0-32 for IPv4,
// 0-128 for IPv6); spaces around it are ignored. Raises std::invalid_argument
// saying what is wrong with it: no address, a bad length, or bits set past the
// length (a typing error that would trust another network than meant).
TAddressPrefix ParseAddressPrefix(std::string_view entry);
// Entries separated by commas; at least one. Raises as ParseAddressPrefix does.
TAddressPrefixes ParseAddressPrefixes(std::string_view list);

// "127.0.0.0/8, ::1": IPv4 prefixes in their own form, the length left out of a
// single address.
std::string AddressPrefixesText(const TAddressPrefixes& prefixes);

// 127.0.0.0/8 and ::1: the default of the trusted balancers, a balancer on this host.
TAddressPrefixes LoopbackPrefixes();

// The 16 bytes of an IPv4 address (4 bytes, network order) as IPv4-mapped IPv6.
TAddressBytes MappedAddress(const std::array<uint8_t, 4>& ipv4);
bool PrefixContains(const TAddressPrefix& prefix, const TAddressBytes& address);
bool PrefixesContain(const TAddressPrefixes& prefixes, const TAddressBytes& address);

}  // namespace zv

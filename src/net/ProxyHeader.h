#pragma once

// The PROXY protocol header that a load balancer (HAProxy's send-proxy and
// send-proxy-v2) puts before the first byte of a client's stream, naming the
// client it accepted the connection from.
//
// Version 1 is one text line, "PROXY TCP4|TCP6|UNKNOWN ...\r\n", at most 107
// bytes, its fields split by single spaces; an address must be wholly an
// address of the family named (no NUL or other stray byte after it) and a port
// plain decimal without a leading zero. Version 2 is binary: a 12-byte
// signature, a version and command byte, a family byte, a 2-byte big-endian
// length and that many bytes of addresses and TLVs. The LOCAL command (a
// balancer's own health check), v1's UNKNOWN and v2's unspecified family carry
// no client: the connection's own address stands. Only LOCAL says the balancer
// itself is the peer, so the parse tells it apart from a header that merely
// names no client.
// Only TCP over IPv4 or IPv6 carries one; any other family or transport is
// malformed, since no update client reaches us over it.
//
// A pure function over bytes, incremental: it looks only at the start of what
// has arrived so far and never reads past the header. Thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/AddressPrefix.h"

namespace zv {

// The longest v1 line, "\r\n" included.
inline constexpr size_t kMaxProxyHeaderV1 = 107;
// The fixed part of v2: signature, version and command, family, length.
inline constexpr size_t kProxyHeaderV2Fixed = 16;
// The longest v2 header: its length field is 16 bits.
inline constexpr size_t kMaxProxyHeaderV2 = kProxyHeaderV2Fixed + 0xFFFF;

struct TProxyHeaderParse {
  enum TStatus { NeedMore, Bad, Complete };
  TStatus Status = NeedMore;
  size_t Consumed = 0;  // bytes of the header, when Complete
  // When Complete: the client's address as text (IPv4 dotted decimal, an
  // IPv4-mapped IPv6 address as IPv4, other IPv6 in RFC 5952 form); nullopt when
  // the header names no client and the connection's own address stands.
  std::optional<std::string> SourceAddress;
  // The same client's address as 16 bytes (an IPv4 client's IPv4-mapped), from
  // which SourceAddress is spelled.
  std::optional<TAddressBytes> SourceBytes;
  // When Complete: a v2 LOCAL header, the balancer connecting on its own behalf
  // (a health check) rather than relaying a client. Never with a SourceAddress.
  bool Local = false;
};

// Looks for one whole PROXY header at the start of `input`. NeedMore only while
// `input` is a proper beginning of a header that can still be valid.
TProxyHeaderParse ParseProxyHeader(std::string_view input);

}  // namespace zv

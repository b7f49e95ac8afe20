#pragma once

// Where an update server listens, as a user names it: HOST, HOST:PORT, or an
// IPv6 address in brackets ([::1]:9000). Pure functions; thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

namespace zv {

inline constexpr uint16_t kDefaultServerPort = 9000;

struct TServerAddress {
  std::string Host;
  uint16_t Port = kDefaultServerPort;

  friend bool operator==(const TServerAddress&, const TServerAddress&) = default;
};

// Raises std::invalid_argument saying what is wrong with `text`. A bare address
// with more than one ":" is taken as IPv6 without a port.
TServerAddress ParseServerAddress(std::string_view text);

// "host:port", or "[v6]:port", for messages.
std::string AddressText(const TServerAddress& address);

}  // namespace zv

#pragma once

// The 5 header bytes of a reply as they arrive, in pieces of any size, for the
// load generator's clients. One per connection; no lock.

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include "protocol/UpdateProtocol.h"

namespace zv::bench {

class TReplyHeaderBytes {
 public:
  // Takes what `data` holds of the header; returns the rest of `data`.
  std::string_view Take(std::string_view data) {
    const size_t take = std::min(data.size(), zv::kReplyHeaderSize - Got);
    std::memcpy(Bytes.data() + Got, data.data(), take);
    Got += take;
    return data.substr(take);
  }
  bool Whole() const { return Got == zv::kReplyHeaderSize; }
  // The header once whole; nullopt for bytes that are no reply header.
  std::optional<zv::TReplyHeader> Parsed() const {
    try {
      return zv::ParseReplyHeader({Bytes.data(), Bytes.size()});
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // For the next reply.
  void Clear() { Got = 0; }

 private:
  std::array<char, zv::kReplyHeaderSize> Bytes{};
  size_t Got = 0;
};

}  // namespace zv::bench

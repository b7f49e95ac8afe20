#pragma once

// /status.json: the facts of the status page for scripts, with the metrics'
// units (bytes, seconds, percent) and times both as seconds since the epoch
// and in ISO 8601 UTC. Every text from a folder or a client is printable UTF-8
// and escaped. Pure; thread-safe.

#include <string>
#include <string_view>

#include "daemon/StatusFacts.h"

namespace zv {

inline constexpr std::string_view kStatusJsonContentType = "application/json; charset=utf-8";

std::string StatusJson(const TStatusFacts& facts);

}  // namespace zv

#pragma once

// The status page at "/" of the metrics address: one HTML page for a browser on
// a laptop or a phone, with everything inline (these servers often have no
// internet, so nothing is fetched from elsewhere) and no script at all. It
// refreshes itself every kStatusRefreshSeconds. Every text from a folder or a
// client is escaped, and the reply's headers forbid scripts besides.
// Elements that hold a figure carry an id (`release-files`, `rollout-share`,
// …) so that tools can read them. Pure; thread-safe.

#include <string>
#include <string_view>

#include "daemon/StatusFacts.h"
#include "text/HtmlText.h"

namespace zv {

inline constexpr std::string_view kStatusPageContentType = "text/html; charset=utf-8";
// No script, style or image from anywhere but the page itself; no frame of it elsewhere.
inline constexpr std::string_view kStatusPageHeaders =
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
    "frame-ancestors 'none'; form-action 'none'; base-uri 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Cache-Control: no-store\r\n";
inline constexpr int kStatusRefreshSeconds = 5;

// "0 B", "999 B", "1.5 KiB", "70.0 MiB", "1.2 GiB".
std::string ByteSizeText(uint64_t bytes);
// "12,345,678".
std::string GroupedNumber(uint64_t value);
// "45 s", "3 min 20 s", "2 h 5 min", "3 d 4 h".
std::string DurationText(std::chrono::seconds duration);

std::string StatusPage(const TStatusFacts& facts);

}  // namespace zv

#pragma once

// Text placed in an HTML page, as element content or within a quoted attribute:
// the one escaper of the pages zvud serves. Pure; thread-safe.

#include <string>
#include <string_view>

namespace zv {

// `text` with &, <, >, " and ' as character references.
std::string HtmlEscaped(std::string_view text);

}  // namespace zv

#pragma once

// Label values of the Prometheus text exposition format (version 0.0.4): the one
// escaper of every label zvud writes, so that a value made from outside data (a
// site's prefix, a version) can neither end its quotes nor its line. Pure;
// thread-safe.

#include <string>
#include <string_view>

namespace zv {

// `utf8` with `\` as `\\`, `"` as `\"` and LF as `\n`, as the format reads them.
std::string PrometheusLabelValue(std::string_view utf8);

// `name="value"`, the value escaped; `name` is one of ours ([a-z_]+).
std::string PrometheusLabel(std::string_view name, std::string_view utf8);

}  // namespace zv

/*
 * Escapes a label value byte by byte and puts it in quotes after its name; the bytes of a
 * multi-byte UTF-8 character are all above 0x7F, so none matches a case.
 */
#include "text/PrometheusText.h"

namespace zv {

std::string PrometheusLabelValue(std::string_view utf8) {
  std::string escaped;
  escaped.reserve(utf8.size());
  for (const char c : utf8) {
    switch (c) {
      case '\\':
        escaped.append("\\\\");
        break;
      case '"':
        escaped.append("\\\"");
        break;
      case '\n':
        escaped.append("\\n");
        break;
      default:
        escaped.push_back(c);
    }
  }
  return escaped;
}

std::string PrometheusLabel(std::string_view name, std::string_view utf8) {
  return std::string(name).append("=\"").append(PrometheusLabelValue(utf8)).append("\"");
}

}  // namespace zv

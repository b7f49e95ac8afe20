/*
 * Escapes in a single pass over the input, so the ampersand of a reference just written is never
 * escaped again; bytes of multibyte UTF-8 characters match no case and pass through.
 */
#include "text/HtmlText.h"

namespace zv {

std::string HtmlEscaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped.append("&amp;");
        break;
      case '<':
        escaped.append("&lt;");
        break;
      case '>':
        escaped.append("&gt;");
        break;
      case '"':
        escaped.append("&quot;");
        break;
      case '\'':
        escaped.append("&#39;");
        break;
      default:
        escaped.push_back(c);
    }
  }
  return escaped;
}

}  // namespace zv

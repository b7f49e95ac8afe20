#include "net/HttpRequest.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

namespace zv {
namespace {

bool IsTokenChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
      (byte >= 'a' && byte <= 'z')) {
    return true;
  }
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// Visible ASCII: a target is sent percent-encoded, never with raw spaces or controls.
bool IsTargetChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7F;
}

// A header value may hold tabs, visible ASCII and bytes above it, nothing else.
bool IsValueChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
}

// What follows "http://" or "https://" in `target`, the scheme in any case;
// nullopt for any other scheme.
std::optional<std::string_view> AfterHttpScheme(std::string_view target) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        std::equal(scheme.begin(), scheme.end(), target.begin(), [](char lower, char c) {
          return lower == std::tolower(static_cast<unsigned char>(c));
        })) {
      return target.substr(scheme.size());
    }
  }
  return std::nullopt;
}

// The path of a target without its query. Besides the origin form
// ("/path?query") an HTTP/1.1 server must take the absolute form
// ("http://host:port/path?query") that clients send through a proxy; its
// authority names no more than this endpoint's own address and is dropped.
// nullopt for any other form (an asterisk, a bare authority, another scheme).
std::optional<std::string_view> TargetPath(std::string_view target) {
  if (!target.starts_with('/')) {
    const std::optional<std::string_view> afterScheme = AfterHttpScheme(target);
    if (!afterScheme) return std::nullopt;
    const size_t authorityEnd = afterScheme->find_first_of("/?");
    const std::string_view authority = afterScheme->substr(0, authorityEnd);
    // An http URI without a host is invalid, and userinfo has hidden the real
    // host from readers of a link: both are errors, not something to skip.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    target = afterScheme->substr(authority.size());
    if (!target.starts_with('/')) return "/";  // no path, or at once a query
  }
  return target.substr(0, target.find('?'));
}

// "METHOD SP target SP HTTP/1.x".
bool TakeRequestLine(std::string_view line, THttpRequestParse& parse) {
  const size_t methodEnd = line.find(' ');
  if (methodEnd == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, methodEnd);
  const std::string_view rest = line.substr(methodEnd + 1);
  const size_t targetEnd = rest.find(' ');
  if (targetEnd == std::string_view::npos) return false;
  const std::string_view target = rest.substr(0, targetEnd);
  const std::string_view version = rest.substr(targetEnd + 1);
  if (!IsToken(method) || !std::all_of(target.begin(), target.end(), IsTargetChar)) return false;
  const std::optional<std::string_view> path = TargetPath(target);
  if (!path) return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  parse.Method = method;
  parse.Path = *path;
  return true;
}

// Whether the start of a request line not yet ended may still become one: a
// token, then visible ASCII and spaces. Anything else (the binary frame of
// another protocol, say) is refused without waiting for a line end.
bool MayStartRequestLine(std::string_view partial) {
  if (!partial.empty() && partial.back() == '\r') partial.remove_suffix(1);
  const std::string_view method = partial.substr(0, partial.find(' '));
  return std::all_of(method.begin(), method.end(), IsTokenChar) &&
         std::all_of(partial.begin(), partial.end(),
                     [](char c) { return c == ' ' || IsTargetChar(c); });
}

// "name: value", the name a token right before the colon (no space: a space
// there has been used to smuggle headers past proxies).
bool IsHeaderLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return false;
  const std::string_view value = line.substr(colon + 1);
  return std::all_of(value.begin(), value.end(), IsValueChar);
}

}  // namespace

THttpRequestParse ParseHttpRequestHead(std::string_view input, size_t maxHead) {
  THttpRequestParse parse;
  const std::string_view window = input.substr(0, maxHead);
  for (size_t at = 0;;) {
    const size_t lineEnd = window.find('\n', at);
    if (lineEnd == std::string_view::npos) {
      if (at == 0 && !MayStartRequestLine(window)) break;
      return THttpRequestParse{.Status = input.size() >= maxHead ? THttpRequestParse::TooLarge
                                                                 : THttpRequestParse::NeedMore};
    }
    std::string_view line = window.substr(at, lineEnd - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool first = at == 0;
    at = lineEnd + 1;
    if (first) {
      if (!TakeRequestLine(line, parse)) break;
    } else if (line.empty()) {
      parse.Status = THttpRequestParse::Complete;
      parse.Consumed = at;
      return parse;
    } else if (!IsHeaderLine(line)) {
      break;
    }
  }
  return THttpRequestParse{.Status = THttpRequestParse::Bad};
}

}  // namespace zv

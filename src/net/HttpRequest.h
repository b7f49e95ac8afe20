#pragma once

// The head of an HTTP/1.x request as a small read-only endpoint needs it: the
// method and the path of the request line, once the head (request line and
// header lines up to the blank line) has arrived whole. The head is limited in
// size; a body is never read, since the endpoint answers once and closes.
//
// Pure functions on bytes; thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace zv {

// What a request line and its headers may take together: enough for any scraper
// or browser, little enough that a peer cannot make the endpoint hold much.
inline constexpr size_t kMaxHttpHead = 8192;

struct THttpRequestParse {
  enum TStatus {
    NeedMore,  // the head is not whole yet and may still be
    Complete,  // the head is whole and well formed
    Bad,       // not an HTTP/1.0 or 1.1 request head
    TooLarge,  // no end of the head within the limit
  };
  TStatus Status = NeedMore;
  std::string Method;   // as sent, case kept: methods are case-sensitive
  std::string Path;     // the target's path, its query ("?...") left out; of an
                        // absolute-form target ("http://host/path") the path
                        // alone, "/" when it has none
  size_t Consumed = 0;  // bytes of the whole head, its blank line included
};

// Parses the head at the start of `input`. Lines end with CRLF or a bare LF.
// A request line already seen to be wrong is Bad before the head is whole,
// and so is the start of one that can no longer become a request line.
THttpRequestParse ParseHttpRequestHead(std::string_view input, size_t maxHead = kMaxHttpHead);

}  // namespace zv

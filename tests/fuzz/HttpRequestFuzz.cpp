// The metrics endpoint's request head parser, on whatever a peer may send.

#include <algorithm>
#include <cctype>
#include <string>

#include "FuzzCheck.h"
#include "net/HttpRequest.h"

using namespace zv;

namespace {

// A small limit as well as the real one, so that the fuzzer reaches the limit's
// edge with short inputs.
constexpr size_t kSmallLimit = 64;

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The path comes from the request line's target: the whole target up to its
// query, or in absolute form what follows "http(s)://" and a host, "/" when
// nothing does.
void CheckPathOfTarget(std::string_view input, const std::string& path) {
  const size_t targetAt = input.find(' ') + 1;
  std::string_view target = input.substr(targetAt, input.find(' ', targetAt) - targetAt);
  target = target.substr(0, target.find('?'));
  if (target.starts_with('/')) {
    fuzz::Check(target == path, "an origin-form path is the target up to its query");
    return;
  }
  const std::string lower = Lower(target.substr(0, 8));
  const size_t authorityAt = lower.starts_with("http://")    ? 7
                             : lower.starts_with("https://") ? 8
                                                             : 0;
  fuzz::Check(authorityAt > 0, "any other target is an http or https URI");
  const std::string_view afterScheme = target.substr(authorityAt);
  const size_t pathAt = afterScheme.find('/');
  fuzz::Check(pathAt != 0 && afterScheme.substr(0, pathAt).find('@') == std::string_view::npos,
              "an absolute-form target names a host without userinfo");
  fuzz::Check(pathAt == std::string_view::npos ? path == "/" : afterScheme.substr(pathAt) == path,
              "an absolute-form path follows its authority");
}

void CheckComplete(std::string_view input, const THttpRequestParse& parse, size_t limit) {
  fuzz::Check(parse.Consumed > 0 && parse.Consumed <= std::min(input.size(), limit),
              "the head lies within the input and the limit");
  fuzz::Check(input[parse.Consumed - 1] == '\n', "the head ends with a line end");
  fuzz::Check(!parse.Method.empty() && parse.Method.find(' ') == std::string::npos,
              "a method without spaces");
  fuzz::Check(!parse.Path.empty() && parse.Path.front() == '/', "the path is absolute");
  fuzz::Check(std::all_of(parse.Path.begin(), parse.Path.end(),
                          [](char c) { return c > 0x20 && c < 0x7F && c != '?'; }),
              "the path is visible ASCII without its query");
  CheckPathOfTarget(input, parse.Path);
  // What follows the head is not part of it, and the head cut short waits.
  const std::string_view head = input.substr(0, parse.Consumed);
  const THttpRequestParse alone = ParseHttpRequestHead(head, limit);
  fuzz::Check(alone.Status == THttpRequestParse::Complete && alone.Consumed == parse.Consumed &&
                  alone.Method == parse.Method && alone.Path == parse.Path,
              "the head alone parses the same");
  fuzz::Check(ParseHttpRequestHead(head.substr(0, head.size() - 1), limit).Status ==
                  THttpRequestParse::NeedMore,
              "a head without its last byte needs more");
}

void CheckWithLimit(std::string_view input, size_t limit) {
  const THttpRequestParse parse = ParseHttpRequestHead(input, limit);
  switch (parse.Status) {
    case THttpRequestParse::Complete:
      CheckComplete(input, parse, limit);
      break;
    case THttpRequestParse::NeedMore:
      fuzz::Check(input.size() < limit, "never more than the limit is waited for");
      break;
    case THttpRequestParse::TooLarge:
      fuzz::Check(input.size() >= limit, "too large only at the limit");
      break;
    case THttpRequestParse::Bad:
      break;
  }
  if (parse.Status != THttpRequestParse::Complete) {
    fuzz::Check(parse.Consumed == 0 && parse.Method.empty() && parse.Path.empty(),
                "only a whole head is consumed and carries what it asks");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::InputText(data, size);
  CheckWithLimit(input, kMaxHttpHead);
  CheckWithLimit(input, kSmallLimit);
  return 0;
}

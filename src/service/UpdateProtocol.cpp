/*
 * Splits requests off the received bytes and builds reply headers; both carry lengths as four
 * bytes, highest first.
 */
#include "service/UpdateProtocol.h"

namespace zv {

TRequestParse ParseRequest(std::string_view input) {
  TRequestParse parse;
  if (input.size() < 4) return parse;
  uint32_t raw = 0;
  for (int i = 0; i < 4; ++i) raw = (raw << 8) | static_cast<unsigned char>(input[i]);
  const auto length = static_cast<int32_t>(raw);
  // Judged before the payload arrives, so a bad length is refused after four bytes; FF FF FF FF
  // reads as -1.
  if (length < 0 || length > kMaxRequestLength) {
    parse.Status = TRequestParse::Bad;
    return parse;
  }
  if (input.size() < 4 + static_cast<size_t>(length)) return parse;

  const std::string_view payload = input.substr(4, static_cast<size_t>(length));
  parse.Status = TRequestParse::Complete;
  parse.Consumed = 4 + payload.size();
  // Bytes 00 00 00 03 01 61 62 give command 1, argument "ab" and Consumed 7; an empty payload is
  // complete too, with Consumed 4.
  if (!payload.empty()) {
    parse.Request.Command = static_cast<uint8_t>(payload[0]);
    parse.Request.Argument.assign(payload.substr(1));
  }
  return parse;
}

std::array<char, kReplyHeaderSize> ReplyHeader(uint8_t replyCode, uint32_t bodyLength) {
  return {static_cast<char>(replyCode), static_cast<char>(bodyLength >> 24),
          static_cast<char>(bodyLength >> 16), static_cast<char>(bodyLength >> 8),
          static_cast<char>(bodyLength)};
}

std::string FileNotFoundBody(std::string_view name) {
  std::string body(name);
  body += kFileNotFoundText;
  return body;
}

}  // namespace zv

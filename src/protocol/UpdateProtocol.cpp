/*
 * Builds and parses frames by shifting bytes, so the result does not depend on the machine's byte
 * order. FileListRequestFrame and FileRequestFrame go through RequestFrame, whose layout
 * ParseRequest reads; ReplyHeader and ParseReplyHeader pair up in the same way. ParseRequest
 * reports bad input by its status, while FileRequestFrame and ParseReplyHeader throw.
 */
#include "protocol/UpdateProtocol.h"

#include <stdexcept>

#include "protocol/ProtocolError.h"

namespace zv {

TRequestParse ParseRequest(std::string_view input) {
  TRequestParse parse;
  if (input.size() < 4) return parse;
  uint32_t raw = 0;
  for (int i = 0; i < 4; ++i) raw = (raw << 8) | static_cast<unsigned char>(input[i]);
  const auto length = static_cast<int32_t>(raw);
  // Checked before waiting for the payload, so an oversized length is refused from its four bytes
  // alone.
  if (length < 0 || length > kMaxRequestLength) {
    parse.Status = TRequestParse::Bad;
    return parse;
  }
  if (input.size() < 4 + static_cast<size_t>(length)) return parse;

  const std::string_view payload = input.substr(4, static_cast<size_t>(length));
  parse.Status = TRequestParse::Complete;
  // Input may run past this frame: a length of 3 gives 7, whatever follows.
  parse.Consumed = 4 + payload.size();
  // An empty payload keeps the default command, cmdGetFileList, and an empty argument.
  if (!payload.empty()) {
    parse.Request.Command = static_cast<uint8_t>(payload[0]);
    parse.Request.Argument.assign(payload.substr(1));
  }
  return parse;
}

std::string RequestFrame(uint8_t command, std::string_view argument) {
  // The command byte counts too: the argument "a.txt" gives length 6, sent as 00 00 00 06.
  const auto length = static_cast<uint32_t>(1 + argument.size());
  std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                    static_cast<char>(length >> 8), static_cast<char>(length),
                    static_cast<char>(command)};
  frame += argument;
  return frame;
}

std::string FileListRequestFrame() { return RequestFrame(cmdGetFileList, {}); }

std::string FileRequestFrame(std::string_view nameCp936) {
  if (nameCp936.empty()) throw std::invalid_argument("no file name given");
  // The command byte takes one of the 65536, so the longest name is 65535 bytes.
  if (1 + static_cast<int64_t>(nameCp936.size()) > kMaxRequestLength) {
    throw std::invalid_argument("the file name is longer than a request may be");
  }
  return RequestFrame(cmdGetFile, nameCp936);
}

std::array<char, kReplyHeaderSize> ReplyHeader(uint8_t replyCode, uint32_t bodyLength) {
  return {static_cast<char>(replyCode), static_cast<char>(bodyLength >> 24),
          static_cast<char>(bodyLength >> 16), static_cast<char>(bodyLength >> 8),
          static_cast<char>(bodyLength)};
}

TReplyHeader ParseReplyHeader(std::string_view bytes) {
  const auto code = static_cast<uint8_t>(bytes[0]);
  uint32_t length = 0;
  for (size_t i = 1; i < kReplyHeaderSize; ++i) {
    // Without the unsigned cast, a byte from 0x80 up could be sign-extended and overwrite the
    // higher bytes.
    length = (length << 8) | static_cast<unsigned char>(bytes[i]);
  }
  if (code > rspError) {
    throw TProtocolError("the server sent an unknown reply code " + std::to_string(code));
  }
  if (length > kMaxReplyBody) {
    throw TProtocolError("the server announced a reply body of negative length (" +
                         std::to_string(static_cast<int32_t>(length)) + ")");
  }
  return TReplyHeader{code, length};
}

std::string FileNotFoundBody(std::string_view name) {
  std::string body(name);
  body += kFileNotFoundText;
  return body;
}

}  // namespace zv

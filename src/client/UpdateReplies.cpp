/*
 * Builds request frames, decodes reply headers and makes server text printable. Lengths are put
 * together and taken apart by shifts, high byte first, so the host's byte order plays no part.
 * RequestFrame checks nothing; FileRequestFrame checks the name before using it.
 */
#include "client/UpdateReplies.h"

#include <cstdio>
#include <optional>
#include <stdexcept>

#include "client/ClientError.h"
#include "platform/CodePage.h"

namespace zv {
namespace {

std::string EscapedByte(unsigned char byte) {
  char text[5];
  std::snprintf(text, sizeof text, "\\x%02X", byte);
  return text;
}

}  // namespace

std::string RequestFrame(uint8_t command, std::string_view argument) {
  // Counts the command byte and the argument but not the four length bytes: a 3-byte name gives 4,
  // sent as 00 00 00 04.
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
  if (1 + static_cast<int64_t>(nameCp936.size()) > kMaxRequestLength) {
    throw std::invalid_argument("the file name is longer than a request may be");
  }
  return RequestFrame(cmdGetFile, nameCp936);
}

TReplyHeader ParseReplyHeader(std::string_view bytes) {
  const auto code = static_cast<uint8_t>(bytes[0]);
  uint32_t length = 0;
  for (size_t i = 1; i < kReplyHeaderSize; ++i) {
    // Without the unsigned cast, a byte from 0x80 up could be sign-extended and overwrite the
    // higher bits. The bytes 00 00 01 02 give 258.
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

std::string DisplayText(std::string_view cp936) {
  // Control bytes are escaped too: a server's text must not drive the terminal.
  const std::optional<std::string> utf8 = Cp936ToUtf8(cp936);
  const std::string_view source = utf8 ? std::string_view(*utf8) : cp936;
  std::string text;
  text.reserve(source.size());
  for (const char c : source) {
    const auto byte = static_cast<unsigned char>(c);
    // After a successful conversion, bytes from 0x80 up are parts of UTF-8 characters and must
    // pass whole. A tab becomes \x09 either way.
    const bool plain = byte >= 0x20 && byte != 0x7F && (utf8 || byte < 0x80);
    if (plain) {
      text += c;
    } else {
      text += EscapedByte(byte);
    }
  }
  return text;
}

}  // namespace zv

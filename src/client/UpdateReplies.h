#pragma once

// The client's side of the update protocol's bytes: request frames out, reply
// headers in, and the text of a "no such file" reply for people to read. The
// codes and limits are the server's own (service/UpdateProtocol.h), so the two
// sides cannot drift apart. Pure functions over buffers; thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "service/UpdateProtocol.h"

namespace zv {

// A "no such file" body is the name as sent plus a short text; names are capped
// by the request length, so anything much longer is not such a reply.
inline constexpr uint32_t kMaxErrorBody = kMaxRequestLength + 256;

// A request frame for any command and argument, unchecked: for tools that must
// also send what a client should not.
std::string RequestFrame(uint8_t command, std::string_view argument);

std::string FileListRequestFrame();

// `nameCp936` as the list spells it. Raises std::invalid_argument for a name the
// server would refuse to read: empty, or longer than a request may be.
std::string FileRequestFrame(std::string_view nameCp936);

struct TReplyHeader {
  uint8_t Code = rspFileList;
  uint32_t Length = 0;
};

// `bytes` holds exactly kReplyHeaderSize bytes. Raises TProtocolError for a code
// other than the three replies, or a length that the sign bit makes negative.
TReplyHeader ParseReplyHeader(std::string_view bytes);

// CP936 text from the server in UTF-8 for a terminal. Control bytes, and every
// byte above 0x7F when the text is not CP936, show as \xNN, so whatever the
// server sent, the result is printable UTF-8.
std::string DisplayText(std::string_view cp936);

}  // namespace zv

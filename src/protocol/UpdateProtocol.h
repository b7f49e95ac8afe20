#pragma once

// The frames of the update protocol, both directions: what a client sends and
// the server parses, and what the server sends and a client parses.
//
// Request: 4-byte big-endian signed length L, then L payload bytes: the command
// byte (0 when L is 0) and its argument. Reply: the reply code byte, a 4-byte
// big-endian body length, the body. Pure functions over buffers; thread-safe.
// The codes and limits live here only, so the two ends cannot drift apart.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv {

inline constexpr uint8_t cmdGetFileList = 0;
inline constexpr uint8_t cmdGetFile = 1;

inline constexpr uint8_t rspFileList = 0;
inline constexpr uint8_t rspFileData = 1;
inline constexpr uint8_t rspError = 2;

// "文件不存在!" in code page 936: the tail of every "no such file" reply.
inline constexpr std::string_view kFileNotFoundText =
    "\xCE\xC4\xBC\xFE\xB2\xBB\xB4\xE6\xD4\xDA\x21";

// No request needs more: names are short. A larger announced length closes the
// connection, so no client can make the server reserve gigabytes.
inline constexpr int64_t kMaxRequestLength = 65536;

// The largest body that the 4-byte length of a reply can announce to clients,
// which read it as a signed number.
inline constexpr int64_t kMaxReplyBody = 0x7FFFFFFF;

inline constexpr size_t kReplyHeaderSize = 5;

struct TRequest {
  uint8_t Command = cmdGetFileList;
  std::string Argument;  // the payload after the command byte, as received
};

struct TRequestParse {
  enum TStatus { NeedMore, Bad, Complete };
  TStatus Status = NeedMore;
  size_t Consumed = 0;  // bytes of the frame, when Complete
  TRequest Request;     // when Complete
};

// Looks for one whole request frame at the start of `input`. A negative length or
// one above kMaxRequestLength is Bad.
TRequestParse ParseRequest(std::string_view input);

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

std::array<char, kReplyHeaderSize> ReplyHeader(uint8_t replyCode, uint32_t bodyLength);

struct TReplyHeader {
  uint8_t Code = rspFileList;
  uint32_t Length = 0;
};

// `bytes` holds exactly kReplyHeaderSize bytes. Raises TProtocolError for a code
// other than the three replies, or a length that the sign bit makes negative.
TReplyHeader ParseReplyHeader(std::string_view bytes);

// The body of the "no such file" reply: the name as received, then kFileNotFoundText.
std::string FileNotFoundBody(std::string_view name);

}  // namespace zv

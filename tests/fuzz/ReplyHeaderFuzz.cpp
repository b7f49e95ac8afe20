// The client's reply header parser, on whatever a server may send: the input is
// read as headers of kReplyHeaderSize bytes one after the other.

#include "FuzzCheck.h"
#include "protocol/ProtocolError.h"
#include "protocol/UpdateProtocol.h"

using namespace zv;

namespace {

void CheckOneHeader(std::string_view bytes) {
  const auto code = static_cast<uint8_t>(bytes[0]);
  const bool valid = code <= rspError && static_cast<uint8_t>(bytes[1]) < 0x80;
  try {
    const TReplyHeader header = ParseReplyHeader(bytes);
    fuzz::Check(valid, "only the three codes and a length without the sign bit parse");
    const auto again = ReplyHeader(header.Code, header.Length);
    fuzz::Check(std::string_view(again.data(), again.size()) == bytes,
                "a parsed header is what ReplyHeader writes");
    fuzz::Check(header.Length <= kMaxReplyBody, "length within the body limit");
  } catch (const TProtocolError&) {
    fuzz::Check(!valid, "a valid header refused");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::InputText(data, size);
  for (size_t at = 0; at + kReplyHeaderSize <= input.size(); at += kReplyHeaderSize) {
    CheckOneHeader(input.substr(at, kReplyHeaderSize));
  }
  return 0;
}

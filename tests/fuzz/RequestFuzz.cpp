// The server's request frame parser, on whatever a client may send.

#include "FuzzCheck.h"
#include "protocol/UpdateProtocol.h"

using namespace zv;

namespace {

// A complete frame is exactly the bytes RequestFrame makes of what was parsed;
// the empty payload (length 0) is the one other spelling of a list request.
void CheckComplete(std::string_view input, const TRequestParse& parse) {
  fuzz::Check(parse.Consumed >= 4 && parse.Consumed <= input.size(), "frame within the input");
  const std::string_view frame = input.substr(0, parse.Consumed);
  if (parse.Consumed == 4) {
    fuzz::Check(parse.Request.Command == cmdGetFileList && parse.Request.Argument.empty(),
                "length 0 asks for the list");
  } else {
    fuzz::Check(RequestFrame(parse.Request.Command, parse.Request.Argument) == frame,
                "frame re-made byte for byte");
  }
  fuzz::Check(static_cast<int64_t>(parse.Consumed) - 4 <= kMaxRequestLength, "length capped");
  // Bytes behind the frame belong to the next request, and a frame cut short waits.
  const TRequestParse alone = ParseRequest(frame);
  fuzz::Check(alone.Status == TRequestParse::Complete && alone.Consumed == parse.Consumed,
              "the frame alone parses the same");
  fuzz::Check(ParseRequest(frame.substr(0, frame.size() - 1)).Status == TRequestParse::NeedMore,
              "a cut frame needs more");
}

// The signed big-endian length at the start of a frame.
int64_t AnnouncedLength(std::string_view input) {
  int32_t length = 0;
  for (size_t i = 0; i < 4; ++i) {
    length = static_cast<int32_t>(static_cast<uint32_t>(length) << 8 |
                                  static_cast<unsigned char>(input[i]));
  }
  return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::InputText(data, size);
  const TRequestParse parse = ParseRequest(input);
  const int64_t length = size < 4 ? 0 : AnnouncedLength(input);
  const bool bad = size >= 4 && (length < 0 || length > kMaxRequestLength);
  const bool whole = size >= 4 && !bad && static_cast<int64_t>(size) >= 4 + length;
  fuzz::Check((parse.Status == TRequestParse::Bad) == bad,
              "bad exactly for a negative or oversized length");
  fuzz::Check((parse.Status == TRequestParse::Complete) == whole,
              "complete exactly when the announced payload is there");
  if (whole) CheckComplete(input, parse);
  return 0;
}

// The multi-buffer MD5 on random batches: every lane's digest equals OpenSSL's
// digest of the same message, on each lane path this processor runs, whatever
// the lengths in the batch and the pieces each message is given in.
//
// Input: one byte choosing the piece size, then messages, each a two-byte
// length (at most the bytes left) followed by its bytes.

#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "digest/MD5.h"
#include "digest/Md5Lanes.h"

using namespace zv;

namespace {

constexpr size_t kMaxMessages = 200;

std::vector<std::string_view> SplitMessages(std::string_view input) {
  std::vector<std::string_view> messages;
  while (input.size() >= 2 && messages.size() < kMaxMessages) {
    const size_t length = static_cast<uint8_t>(input[0]) | static_cast<uint8_t>(input[1]) << 8;
    input.remove_prefix(2);
    messages.push_back(input.substr(0, length));
    input.remove_prefix(messages.back().size());
  }
  return messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::InputText(data, size);
  if (input.empty()) return 0;
  // 0: each message whole; otherwise pieces of 1 .. 766 bytes, across block ends.
  const size_t piece = static_cast<uint8_t>(input[0]) * 3 % 767;
  const std::vector<std::string_view> messages = SplitMessages(input.substr(1));
  std::vector<std::string> expected;
  for (const std::string_view message : messages) expected.push_back(MD5Text(message));
  for (const TMd5Path path : {TMd5Path::Avx2, TMd5Path::Avx512}) {
    if (!Md5PathRuns(path)) continue;
    const std::vector<std::string> digests = Md5Messages(messages, path, piece);
    fuzz::Check(digests == expected, "every lane's digest equals OpenSSL's");
  }
  return 0;
}

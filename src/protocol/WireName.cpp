#include "protocol/WireName.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "text/CodePage.h"

namespace zv {
namespace {

constexpr char kControlRefusal[] = "a control character or NUL in the path";

// Control bytes are never the second byte of a CP936 character, so the raw bytes
// can be searched before any conversion.
bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool StartsWithDriveLetter(std::string_view text) {
  return text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

}  // namespace

std::string WireLevelRefusal(std::string_view level, bool first) {
  if (HasControlByte(level)) return kControlRefusal;
  if (level.empty()) return "an empty level";
  if (level == "." || level == "..") return "a \"" + std::string(level) + "\" level";
  if (first && StartsWithDriveLetter(level)) return "a drive letter";
  return {};
}

TWireName WireNameLevels(std::string_view nameCp936) {
  TWireName wire;
  if (HasControlByte(nameCp936)) {
    wire.Refusal = kControlRefusal;
    return wire;
  }
  // Converted first: the second byte of a CP936 character may be the byte of "\".
  const std::optional<std::string> name = Cp936ToUtf8(nameCp936);
  if (!name) {
    wire.Refusal = "not CP936 text";
  } else if (!name->empty() && IsSeparator(name->front())) {
    wire.Refusal = "an absolute path";
  }
  for (size_t start = 0; wire.Refusal.empty() && start <= name->size();) {
    const auto end = static_cast<size_t>(
        std::find_if(name->begin() + static_cast<std::ptrdiff_t>(start), name->end(), IsSeparator) -
        name->begin());
    const std::string_view level = std::string_view(*name).substr(start, end - start);
    wire.Refusal = WireLevelRefusal(level, start == 0);
    wire.Levels.emplace_back(level);
    start = end + 1;
  }
  if (!wire.Refusal.empty()) wire.Levels.clear();
  return wire;
}

}  // namespace zv

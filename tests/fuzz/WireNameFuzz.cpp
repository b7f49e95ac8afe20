// The wire-name rule, on any name a request or a list line may carry: a name
// taken never leads out of the release folder.

#include <cctype>
#include <string>

#include "FuzzCheck.h"
#include "protocol/WireName.h"
#include "text/CodePage.h"

using namespace zv;

namespace {

bool IsDriveLetter(std::string_view level) {
  return level.size() >= 2 && std::isalpha(static_cast<unsigned char>(level[0])) && level[1] == ':';
}

void CheckLevel(std::string_view level, bool first) {
  fuzz::Check(!level.empty() && level != "." && level != "..", "no empty, . or .. level");
  fuzz::Check(level.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos,
              "no separator or NUL in a level");
  fuzz::Check(!first || !IsDriveLetter(level), "no drive letter first");
  fuzz::Check(IsValidUtf8(level), "levels are UTF-8");
  fuzz::Check(WireLevelRefusal(level, first).empty(), "each level is one a host may hold");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TWireName wire = WireNameLevels(fuzz::InputText(data, size));
  if (!wire.Refusal.empty()) {
    fuzz::Check(wire.Levels.empty(), "a refused name has no levels");
    return 0;
  }
  fuzz::Check(!wire.Levels.empty(), "a name taken has a level");
  std::string joined;
  for (size_t i = 0; i < wire.Levels.size(); ++i) {
    CheckLevel(wire.Levels[i], i == 0);
    joined += (i == 0 ? "" : "\\") + wire.Levels[i];
  }
  // The levels spelled again as the list would spell them lead to the same place.
  if (const auto again = Utf8ToCp936(joined)) {
    fuzz::Check(WireNameLevels(*again).Levels == wire.Levels, "levels spelled again");
  }
  return 0;
}

// The stored application version, on any text the settings file may hold: split
// into parts, each read as a number, the first four made the version text.

#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "settings/ServerSettings.h"

using namespace zv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view stored = fuzz::InputText(data, size);
  const std::vector<std::string> parts = SplitAppVersion(stored);
  fuzz::Check(parts.size() <= size + 1, "at most one part more than there are bytes");
  for (const std::string& part : parts) (void)VersionPartValue(part);
  std::string version;
  try {
    version = AppVersionFromStored(stored);
  } catch (const TListIndexError&) {
    fuzz::Check(parts.size() < 4, "only fewer than four parts are refused");
    return 0;
  }
  fuzz::Check(parts.size() >= 4, "four parts make a version");
  fuzz::Check(version == FormatAppVersion(VersionPartValue(parts[0]), VersionPartValue(parts[1]),
                                          VersionPartValue(parts[2]), VersionPartValue(parts[3])),
              "the version is its first four parts");
  fuzz::Check(AppVersionFromStored(version) == version, "a version text stands for itself");
  return 0;
}

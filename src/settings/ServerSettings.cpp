/*
 * Finds the settings file, tests the folders of a start, and turns a stored version into four
 * plain numbers. A stored version passes through SplitAppVersion, whose helpers move one shared
 * index along the text, then through VersionPartValue for each of the first four parts, and last
 * through FormatAppVersion. The folder tests ask the file system anew at each call and take its
 * failures as error codes.
 */
#include "settings/ServerSettings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>

namespace zv {
namespace {

bool IsBlankOrControl(char c) {
  const auto code = static_cast<unsigned char>(c);
  // A NUL, code 0, is not among them and stays in the part it stands in.
  return code >= 1 && code <= 32;
}

size_t SkipBlanks(std::string_view text, size_t at) {
  while (at < text.size() && IsBlankOrControl(text[at])) ++at;
  return at;
}

// The quoted part that starts at the opening quote `at`; `at` ends past it.
std::string QuotedPart(std::string_view text, size_t& at) {
  std::string part;
  // A doubled quote adds one quote and moves two places; a single one ends the part. So "a""b"
  // yields a"b. Without a closing quote the part runs to the end of the text.
  for (++at; at < text.size(); ++at) {
    if (text[at] != '"') {
      part += text[at];
    } else if (at + 1 < text.size() && text[at + 1] == '"') {
      part += '"';
      ++at;
    } else {
      ++at;
      break;
    }
  }
  return part;
}

std::string PlainPart(std::string_view text, size_t& at) {
  // Standing on a "." this returns an empty part and moves nothing; SplitAppVersion then steps
  // over the dot, so "1..2" has an empty part in the middle.
  const size_t start = at;
  while (at < text.size() && text[at] != '.' && !IsBlankOrControl(text[at])) ++at;
  return std::string(text.substr(start, at - start));
}

}  // namespace

namespace {

// Whether `path` lies below `folder`, links followed in both.
bool IsInsideFolder(const std::string& path, const std::string& folder) {
  std::error_code error;
  const std::filesystem::path inner = std::filesystem::canonical(path, error);
  // A path that cannot be resolved, for instance because it does not exist, counts as not inside.
  if (error) return false;
  const std::filesystem::path outer = std::filesystem::canonical(folder, error);
  if (error) return false;
  // Compares whole path components, not characters: /srv/app2 is not inside /srv/app, but
  // /srv/app/next is. Equal paths use up both ranges and count as not inside.
  const auto [outerEnd, innerAt] =
      std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return outerEnd == outer.end() && innerAt != inner.end();
}

}  // namespace

bool IsUsableReleasePath(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_directory(path, error);
}

std::string CandidatePathProblem(const std::string& releasePath, const std::string& candidatePath) {
  if (candidatePath.empty()) return {};
  // The order decides the message: the folder must exist before it is compared with the release
  // folder.
  if (!IsUsableReleasePath(candidatePath)) return kCandidatePathWrongText;
  std::error_code error;
  // Compares what the paths lead to, so another spelling or a link to the release folder is found.
  if (std::filesystem::equivalent(releasePath, candidatePath, error))
    return kCandidateIsReleaseText;
  if (IsInsideFolder(candidatePath, releasePath)) return kCandidateInReleaseText;
  return {};
}

std::string SettingsFileBeside(const std::string& executablePath) {
  return (std::filesystem::path(executablePath).parent_path() / kSettingsFileName).string();
}

std::string SettingsFileOf(const std::string& executablePath, const std::string& installedFile) {
  std::string beside = SettingsFileBeside(executablePath);
  std::error_code ignored;
  if (std::filesystem::exists(beside, ignored)) return beside;
  // The closing slash keeps a folder such as /usrdata out. The path is compared as given, with no
  // links followed.
  return executablePath.starts_with("/usr/") ? installedFile : beside;
}

std::string UserSettingsFile() {
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path folder;
  // An unset, empty or relative value is passed over in favour of HOME; without HOME the folder is
  // /.config.
  if (configHome && configHome[0] == '/') {
    folder = configHome;
  } else {
    const char* home = std::getenv("HOME");
    folder = std::filesystem::path(home ? home : "/") / ".config";
  }
  return (folder / "zelvane" / kSettingsFileName).string();
}

TListIndexError::TListIndexError(size_t index)
    : std::runtime_error("List index out of bounds (" + std::to_string(index) + ")") {}

std::vector<std::string> SplitAppVersion(std::string_view value) {
  std::vector<std::string> parts;
  size_t at = SkipBlanks(value, 0);
  while (at < value.size()) {
    parts.push_back(value[at] == '"' ? QuotedPart(value, at) : PlainPart(value, at));
    at = SkipBlanks(value, at);
    // The dot is optional after a blank: "1 2" and "1 . 2" both give two parts. A dot that is the
    // very last character adds an empty part, so "1.2.3." has four.
    if (at < value.size() && value[at] == '.') {
      if (at + 1 == value.size()) parts.emplace_back();
      at = SkipBlanks(value, at + 1);
    }
  }
  return parts;
}

int32_t VersionPartValue(std::string_view part) {
  // from_chars accepts a minus sign but no plus.
  if (part.starts_with('+')) part.remove_prefix(1);
  double number = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
  // The test of `end` refuses "12x", and isfinite refuses "inf" and "nan", which from_chars reads
  // as numbers.
  if (error != std::errc() || end != part.data() + part.size() || !std::isfinite(number)) {
    return 0;
  }
  const double rounded = std::nearbyint(number);  // the default mode rounds halves to even
  // Tested while still a double, as converting a value outside the range to int32_t is undefined.
  // 2.5 has become 2 by now, and 3.5 has become 4.
  if (rounded < std::numeric_limits<int32_t>::min() ||
      rounded > std::numeric_limits<int32_t>::max()) {
    return 0;
  }
  return static_cast<int32_t>(rounded);
}

std::string FormatAppVersion(int32_t major, int32_t minor, int32_t release, int32_t build) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release) + "." +
         std::to_string(build);
}

std::string AppVersionFromStored(std::string_view stored) {
  const std::vector<std::string> parts = SplitAppVersion(stored);
  // The count of parts is also the index of the first missing one: "1.2" raises with 2. Parts
  // after the fourth are ignored.
  if (parts.size() < 4) throw TListIndexError(parts.size());
  return FormatAppVersion(VersionPartValue(parts[0]), VersionPartValue(parts[1]),
                          VersionPartValue(parts[2]), VersionPartValue(parts[3]));
}

}  // namespace zv

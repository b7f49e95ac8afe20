#pragma once

// Where the settings file is, the start action's tests of its folders, and the
// rules that turn the stored version into the version text (the file's reader
// and writer walk the table of directives, Directives.h). Functions only;
// thread-safe.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "settings/Directives.h"

namespace zv {

// What the start action shows when the release folder is refused.
inline constexpr char kReleasePathWrongText[] = "软件发布路径设置错误.";

// The start action's test of the release folder: the text unchanged (no
// trimming), not empty, naming an existing folder (a file does not count).
bool IsUsableReleasePath(const std::string& path);

// What the start action shows when the candidate folder of a rollout is refused:
// no folder, the release folder itself, or a folder inside it, whose files
// would then be in every client's list (links followed).
inline constexpr char kCandidatePathWrongText[] = "候选版本路径设置错误.";
inline constexpr char kCandidateIsReleaseText[] = "候选版本路径与软件发布路径相同.";
inline constexpr char kCandidateInReleaseText[] = "候选版本路径位于软件发布路径之内.";

// The start action's test of a rollout's candidate folder: empty when there is
// none or it is usable as a release folder and is neither `releasePath`'s folder
// nor inside it, else the status text saying why not.
std::string CandidatePathProblem(const std::string& releasePath, const std::string& candidatePath);

// "UpgradeServer.ini" in the folder of `executablePath`.
std::string SettingsFileBeside(const std::string& executablePath);

// The settings file of a program at `executablePath`: the one beside it when it
// exists or when the program is a copy of its own (anywhere outside /usr); for a
// program installed from a package into /usr, whose folder is the system's and
// holds no settings, `installedFile`.
std::string SettingsFileOf(const std::string& executablePath, const std::string& installedFile);

// Where an installed zvud reads its settings.
inline constexpr char kSystemSettingsFile[] = "/etc/zelvane/UpgradeServer.ini";
// Where an installed window program keeps the settings of the user running it:
// $XDG_CONFIG_HOME/zelvane/UpgradeServer.ini, or ~/.config/zelvane/… without it.
std::string UserSettingsFile();

// Raised for a version with fewer than four parts: "List index out of bounds (%d)"
// with the 0-based index of the first missing part.
class TListIndexError : public std::runtime_error {
 public:
  explicit TListIndexError(size_t index);
};

// The parts of a stored version: "." separates, blanks and control characters
// also end a part, a double quote opens a quoted part ("" inside stands for ").
std::vector<std::string> SplitAppVersion(std::string_view value);

// A version part as a number: a decimal number rounded to the nearest whole
// number, halves to even; anything that is not a number is 0.
int32_t VersionPartValue(std::string_view part);

// "%d.%d.%d.%d".
std::string FormatAppVersion(int32_t major, int32_t minor, int32_t release, int32_t build);

// The version text of a stored version: its first four parts read as numbers.
// Raises TListIndexError when it has fewer than four.
std::string AppVersionFromStored(std::string_view stored);

}  // namespace zv

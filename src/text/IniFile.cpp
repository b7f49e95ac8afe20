#include "text/IniFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "fs/FileDescriptor.h"
#include "fs/FileIo.h"
#include "fs/OperatorFile.h"
#include "text/CodePage.h"
#include "text/IniText.h"

namespace zv {
namespace {

namespace fs = std::filesystem;

// The file's text as UTF-8: taken as it is when it is valid UTF-8, converted from
// CP936 otherwise. A missing file is the empty text; anything but a regular file
// of at most kMaxFileBytes raises, naming the file.
std::string ReadText(const std::string& path) {
  std::optional<std::string> bytes;
  try {
    bytes = ReadRegularFile(path, TIniFile::kMaxFileBytes);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(path + " " + error.what());
  }
  if (!bytes) return {};
  std::string text = std::move(*bytes);
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  if (IsValidUtf8(text)) return text;
  return Cp936ToUtf8(text).value_or(text);
}

// False when the text could not be written whole: every failure of a write is
// reported alike, as "Unable to write to <path>".
bool WriteWhole(int fd, std::string_view text) {
  try {
    WriteAll(fd, text);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Writes a temporary file beside `path` and renames it over: the old file stays
// whole until the new one is complete on disk.
bool ReplaceAtomically(const std::string& path, std::string_view text) {
  struct stat old {};
  const mode_t mode = stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
  std::string temporary = path + ".XXXXXX";
  TFileDescriptor file(mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.Valid()) return false;
  const bool written = WriteWhole(file.Get(), text) && fchmod(file.Get(), mode) == 0 &&
                       fsync(file.Get()) == 0 && rename(temporary.c_str(), path.c_str()) == 0;
  if (!written) unlink(temporary.c_str());
  return written;
}

// Where a write goes: through a link to the file it names, so the link stays.
std::string WriteTarget(const std::string& path) {
  std::error_code error;
  const fs::path target = fs::canonical(path, error);
  return error ? path : target.string();
}

}  // namespace

bool ParseIniInteger(std::string_view text, int32_t& value) {
  // A leading "0x" is read as "$".
  const bool zeroX = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::string number;
  number.reserve(text.size());
  if (zeroX) number += '$';
  number.append(zeroX ? text.substr(2) : text);
  size_t at = 0;
  while (at < number.size() && (number[at] == ' ' || number[at] == '\t')) ++at;
  const bool negative = at < number.size() && number[at] == '-';
  if (at < number.size() && (number[at] == '-' || number[at] == '+')) ++at;
  int base = 10;
  if (at < number.size() && (number[at] == '$' || number[at] == 'x' || number[at] == 'X')) {
    base = 16;
    ++at;
  } else if (at + 1 < number.size() && number[at] == '0' &&
             (number[at + 1] == 'x' || number[at + 1] == 'X')) {
    base = 16;
    at += 2;
  }
  if (at == number.size()) return false;
  const int64_t limit = negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1;
  int64_t magnitude = 0;
  for (; at < number.size(); ++at) {
    const char c = number[at];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return false;
    magnitude = magnitude * base + digit;
    if (magnitude > limit) return false;
  }
  value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view defaultValue) const {
  return FindIniValue(ReadText(Path), section, key, kMaxValueBytes)
      .value_or(std::string(defaultValue));
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key,
                              int32_t defaultValue) const {
  int32_t value = 0;
  return ParseIniInteger(ReadString(section, key, ""), value) ? value : defaultValue;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  const std::string target = WriteTarget(Path);
  const std::string before = ReadText(target);
  std::string after = SetIniValue(before, section, key, value);
  // A value that is there already leaves the file as it is, in its own code page.
  if (after == before && fs::exists(target)) return;
  if (!ReplaceAtomically(target, std::move(after))) {
    throw std::runtime_error("Unable to write to " + fs::absolute(Path).string());
  }
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

}  // namespace zv

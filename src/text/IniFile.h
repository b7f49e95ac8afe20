#pragma once

// A settings file in the INI layout, read and written the way Windows programs
// do: section and key names without regard to case, blanks around values
// dropped, one pair of surrounding quotes removed, values cut to 2047 bytes,
// keys replaced where they stand or appended to their section, the section
// appended when missing, everything else left in place.
//
// The file is read as UTF-8 when it is valid UTF-8 and as code page 936
// otherwise (a file copied from a Windows server keeps working); it is written in
// UTF-8, and replaced atomically: a write that fails, or a crash, leaves the old
// file whole. Every call goes to the file; nothing is cached. Not thread-safe:
// one thread uses an object.

#include <cstdint>
#include <string>
#include <string_view>

namespace zv {

class TIniFile {
 public:
  static constexpr size_t kMaxValueBytes = 2047;
  // A settings file is a few KiB; one larger than this is some other file.
  static constexpr size_t kMaxFileBytes = size_t{1} << 20;

  // Touches no file.
  explicit TIniFile(std::string path) : Path(std::move(path)) {}

  const std::string& FileName() const { return Path; }

  // Each read takes the file as it is then; a missing file gives the defaults.
  // Raises std::runtime_error naming the file when it is no regular file (it
  // is never read then, so a FIFO or a device cannot hold the reader), is
  // larger than kMaxFileBytes, or cannot be read.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view defaultValue) const;
  // The value as an integer: decimal, or hexadecimal after "$", "x" or "0x", with
  // an optional sign; anything else, or a number outside 32 bits, gives the default.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t defaultValue) const;

  // Raises std::runtime_error "Unable to write to <path>" when the file cannot be
  // written, and as ReadString when the old file cannot be read; the old file
  // is then left as it was.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);

 private:
  std::string Path;
};

// The integer rules of ReadInteger on a value already read.
bool ParseIniInteger(std::string_view text, int32_t& value);

}  // namespace zv

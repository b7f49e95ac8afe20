#pragma once

// The lines of the manifest's text, written and read side by side: a line is a
// keyword, and unless it stands alone, one blank and its value, then LF; a block
// is a count of bytes given on the line before it, the bytes, then LF. No line
// (its LF included) is longer than kMaxManifestLine and no text longer than
// kMaxManifestBytes, whichever side makes it.
//
// A writer or reader belongs to the one call that makes or reads one text.

#include <cstddef>
#include <string>
#include <string_view>

#include "mirror/Manifest.h"

namespace zv {

class TManifestLineWriter {
 public:
  // Raises TManifestError when the line would pass kMaxManifestLine.
  void Line(std::string_view keyword, std::string_view value);
  void Bare(std::string_view keyword);
  void Block(std::string_view bytes);
  // The text; raises TManifestError when it passes kMaxManifestBytes.
  std::string Finish();

 private:
  std::string Text;
};

// Every refusal names the line at fault: "line 7: expected \"entries\"".
class TManifestLineReader {
 public:
  // Raises TManifestError for a text past kMaxManifestBytes.
  explicit TManifestLineReader(std::string_view text);

  // The value of the next line, which must be `keyword`, a blank and the value.
  std::string_view Value(std::string_view keyword);
  // The next line, which must be `keyword` alone.
  void Bare(std::string_view keyword);
  // Whether the next line is `keyword`, alone or with a value; reads nothing.
  bool Next(std::string_view keyword) const;
  // The next `size` bytes, which must be followed by LF.
  std::string_view Block(size_t size);
  // Bytes left after the last line read.
  size_t Left() const { return Text.size() - Pos; }
  // Refuses anything after the last line read.
  void End();
  [[noreturn]] void Fail(std::string_view reason) const;

 private:
  std::string_view NextLine();

  std::string_view Text;
  size_t Pos = 0;
  size_t Current = 0;  // the number of the line read last, from 1
};

}  // namespace zv

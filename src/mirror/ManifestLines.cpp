/*
 * Puts the manifest's lines together and takes them apart. The writer appends to one string and
 * measures the whole only in Finish. The reader moves Pos through the text and keeps Current, the
 * line number, in step with it, so that Fail can name the line. What it returns are views into the
 * caller's text, which must outlive them.
 */
#include "mirror/ManifestLines.h"

#include <algorithm>
#include <string>

namespace zv {

void TManifestLineWriter::Line(std::string_view keyword, std::string_view value) {
  // The 2 counts the blank and the LF: after "entry" a value may have 8192 - 5 - 2 = 8185 bytes.
  if (keyword.size() + value.size() + 2 > kMaxManifestLine) {
    throw TManifestError(std::string(keyword) + ": a line past " +
                         std::to_string(kMaxManifestLine) + " bytes");
  }
  Text.append(keyword).append(1, ' ').append(value).append(1, '\n');
}

void TManifestLineWriter::Bare(std::string_view keyword) { Text.append(keyword).append(1, '\n'); }

void TManifestLineWriter::Block(std::string_view bytes) { Text.append(bytes).append(1, '\n'); }

std::string TManifestLineWriter::Finish() {
  if (Text.size() > kMaxManifestBytes) {
    throw TManifestError("the manifest passes " + std::to_string(kMaxManifestBytes) + " bytes");
  }
  // Moves the text out, so the writer is done after this call.
  return std::move(Text);
}

TManifestLineReader::TManifestLineReader(std::string_view text) : Text(text) {
  if (text.size() > kMaxManifestBytes) {
    throw TManifestError("the manifest passes " + std::to_string(kMaxManifestBytes) + " bytes");
  }
}

void TManifestLineReader::Fail(std::string_view reason) const {
  throw TManifestError("line " + std::to_string(Current) + ": " + std::string(reason));
}

std::string_view TManifestLineReader::NextLine() {
  // Counted before the line is examined, so that a refusal names this line and not the one before.
  ++Current;
  if (Pos == Text.size()) Fail("the text ends before its \"end\" line");
  // The LF is sought within 8192 bytes only, so a line of 8191 bytes and its LF passes and one
  // byte more does not. A smaller window means the text itself ran out.
  const size_t window = std::min(Left(), kMaxManifestLine);
  const size_t end = Text.substr(Pos, window).find('\n');
  if (end == std::string_view::npos) {
    Fail(window < kMaxManifestLine ? "the text ends inside the line"
                                   : "longer than " + std::to_string(kMaxManifestLine) + " bytes");
  }
  const std::string_view line = Text.substr(Pos, end);
  Pos += end + 1;
  return line;
}

// The character after the keyword must be a blank or LF, so a longer word that merely begins with
// it does not match. At the end of the text the answer is false.
bool TManifestLineReader::Next(std::string_view keyword) const {
  const std::string_view rest = Text.substr(Pos);
  return rest.starts_with(keyword) && rest.size() > keyword.size() &&
         (rest[keyword.size()] == ' ' || rest[keyword.size()] == '\n');
}

std::string_view TManifestLineReader::Value(std::string_view keyword) {
  const std::string_view line = NextLine();
  // A blank with nothing after it is accepted and gives an empty value.
  if (!line.starts_with(keyword) || line.size() <= keyword.size() || line[keyword.size()] != ' ') {
    Fail("expected \"" + std::string(keyword) + " …\"");
  }
  return line.substr(keyword.size() + 1);
}

void TManifestLineReader::Bare(std::string_view keyword) {
  if (NextLine() != keyword) {
    Fail("expected \"" + std::string(keyword) + "\"");
  }
}

std::string_view TManifestLineReader::Block(size_t size) {
  const size_t first = Current + 1;
  // The block needs size + 1 bytes: with 10 left, 9 is the most. Testing this first keeps the
  // index inside the text.
  if (size >= Left() || Text[Pos + size] != '\n') {
    Current = first;
    Fail("the block of " + std::to_string(size) + " bytes is not followed by a line end");
  }
  const std::string_view block = Text.substr(Pos, size);
  Pos += size + 1;
  // The block's lines, the last one ended by the LF after it.
  Current += static_cast<size_t>(std::count(block.begin(), block.end(), '\n')) + 1;
  return block;
}

void TManifestLineReader::End() {
  if (Pos == Text.size()) return;
  // Names the first surplus line.
  ++Current;
  Fail("bytes after the \"end\" line");
}

}  // namespace zv

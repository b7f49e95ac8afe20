/*
 * Turns byte counts into progress text on a stream. Advance adds to a running total and, for a
 * transfer long enough to show, either redraws one bar in place or writes a plain line for each
 * tenth passed. BarDrawn records that an unfinished bar stands on the terminal's line: Redraw sets
 * it, and Interrupt and Finish write only while it is set, so repeated calls do no harm.
 */
#include "client/Progress.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "text/CodePage.h"

namespace zv {
namespace {

constexpr size_t kBarWidth = 30;
constexpr size_t kLabelCharacters = 32;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

unsigned Percent(uint64_t done, uint64_t total) {
  // Rounds down, so 100 appears only at the end: 999 of 1000 gives 99. An empty total counts as
  // complete, which also avoids dividing by zero.
  return total == 0 ? 100 : static_cast<unsigned>(std::min<uint64_t>(done, total) * 100 / total);
}

// The last `count` characters of UTF-8 text, never a part of one.
std::string_view LastCharacters(std::string_view text, size_t count) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    const size_t length = Utf8SequenceLength(text.substr(i));
    // A length of 0 must still move on by one byte, or the loop would never end.
    i += length == 0 ? 1 : length;
  }
  if (starts.size() <= count) return text;
  return text.substr(starts[starts.size() - count]);
}

}  // namespace

std::string SizeText(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string ProgressBar(uint64_t done, uint64_t total, size_t width, std::string_view label) {
  const size_t filled =
      total == 0 ? width : static_cast<size_t>(std::min(done, total) * width / total);
  std::string bar = "[" + std::string(filled, '#') + std::string(width - filled, '-') + "] ";
  bar += std::to_string(Percent(done, total)) + "% " + SizeText(done) + " of " + SizeText(total);
  if (!label.empty()) {
    const std::string_view tail = LastCharacters(label, kLabelCharacters);
    bar += " ";
    if (tail.size() < label.size()) bar += "...";
    bar += tail;
  }
  return bar;
}

TProgress::TProgress(std::ostream& out, bool terminal, uint64_t total)
    : Out(out), Terminal(terminal), Total(total) {}

void TProgress::Advance(uint64_t bytes, std::string_view label) {
  Done += bytes;
  if (!Shown()) return;
  if (Terminal) {
    const auto now = std::chrono::steady_clock::now();
    // The first draw and the one that reaches the total ignore the interval; otherwise a fast
    // finish could leave the bar short of 100%.
    if (BarDrawn && now - LastDraw < kRedrawInterval && Done < Total) return;
    LastDraw = now;
    Redraw(label);
    return;
  }
  // One call can pass several tenths: a jump from 5% to 37% writes the lines for 10%, 20% and 30%.
  for (; LinesWritten < Percent(Done, Total) / 10; ++LinesWritten) {
    Out << "progress: " << (LinesWritten + 1) * 10 << "% of " << SizeText(Total) << "\n";
  }
  Out.flush();
}

void TProgress::Redraw(std::string_view label) {
  // Erase to the end of the line: the new text may be shorter than the old.
  Out << "\r" << ProgressBar(Done, Total, kBarWidth, label) << "\x1b[K";
  Out.flush();
  BarDrawn = true;
}

void TProgress::Interrupt() {
  if (!BarDrawn) return;
  Out << "\r\x1b[K";
  Out.flush();
  BarDrawn = false;
}

void TProgress::Finish() {
  if (!BarDrawn) return;
  Out << "\n";
  Out.flush();
  BarDrawn = false;
}

}  // namespace zv

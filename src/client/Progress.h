#pragma once

// How far a transfer has come, for the person waiting on it. On a terminal, a
// bar redrawn in place at most ten times a second; elsewhere (a log, a pipe) a
// plain line at every tenth of the way. Transfers shorter than kLongTransfer show
// nothing: they are over before anyone could read it.
//
// Owns its counters and writes to a stream it does not own. Used by one thread
// at a time; no lock.

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace zv {

inline constexpr uint64_t kLongTransfer = uint64_t{4} << 20;

class TProgress {
 public:
  TProgress(std::ostream& out, bool terminal, uint64_t total);
  ~TProgress() { Finish(); }
  TProgress(const TProgress&) = delete;
  TProgress& operator=(const TProgress&) = delete;

  // `bytes` more are done; `label` names what they belong to.
  void Advance(uint64_t bytes, std::string_view label);
  // Ends the bar's line, so that what is written next starts on a line of its
  // own; the destructor does it too.
  void Finish();
  // Takes the bar off the terminal, so that a report line can be written where
  // it stood; the next Advance draws it again.
  void Interrupt();

 private:
  bool Shown() const { return Total >= kLongTransfer; }
  void Redraw(std::string_view label);

  std::ostream& Out;
  bool Terminal;
  uint64_t Total;
  uint64_t Done = 0;
  uint64_t LinesWritten = 0;  // plain lines so far, one per tenth
  bool BarDrawn = false;
  std::chrono::steady_clock::time_point LastDraw;
};

// "1.5 MiB", "512 B": sizes for people.
std::string SizeText(uint64_t bytes);

// "[#####---------] 33% 1.0 MiB of 3.0 MiB label", the bar `width` characters wide
// inside its brackets; the label is cut to its last 32 characters.
std::string ProgressBar(uint64_t done, uint64_t total, size_t width, std::string_view label);

}  // namespace zv

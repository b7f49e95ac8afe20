#pragma once

// zvu's commands: each opens one connection to the server, does its work and
// tells how it went. Every failure is caught here, at the edge of the command,
// and becomes a message and an exit code:
//   0  done
//   1  the server reported an error, or the local copy differs from the release
//      (a file that could not be fetched, an entry refused, a mismatch)
//   2  a usage error, or the command could not be carried out: no connection, no
//      answer in time, a malformed reply, a destination that cannot be written

#include <ostream>

#include "client/ZvuOptions.h"

namespace zv {

inline constexpr int kExitDone = 0;
inline constexpr int kExitDiffers = 1;
inline constexpr int kExitFailed = 2;

struct TZvuStreams {
  std::ostream& Out;   // reports, the list, a file's bytes for "get -o -"
  std::ostream& Err;   // messages and progress
  bool ErrIsTerminal;  // progress as a bar redrawn in place
};

int RunZvuCommand(const TZvuOptions& options, const TZvuStreams& streams);

}  // namespace zv

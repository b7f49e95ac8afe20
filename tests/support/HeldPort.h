#pragma once

// A port that a test holds with a socket of its own for as long as the object
// lives. A port probed as free and let go could be taken by another test running
// at the same time; a held one cannot, so the outcome a test expects there holds.
// The socket is on all addresses, as another program's would be.

#include <cstdint>

#include "fs/FileDescriptor.h"

namespace zv::test {

enum class TPortHold {
  Refusing,  // bound only: no server can listen there, and connecting is refused
  Busy,      // listening, never accepting: another program's server
};

class THeldPort {
 public:
  // `port` 0 lets the system choose; Port() tells which.
  explicit THeldPort(TPortHold hold, uint16_t port = 0);
  uint16_t Port() const { return Number; }

 private:
  TFileDescriptor Sock;
  uint16_t Number = 0;
};

}  // namespace zv::test

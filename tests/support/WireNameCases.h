#pragma once

// One table of wire names: which lead to a file below the release folder (and
// as which levels), and which are refused and why. The server's lookup and the
// client's sync are both tested against it, so the two ends cannot disagree.

#include <string>
#include <vector>

namespace zv::test {

struct TWireNameCase {
  std::string Name;                 // CP936, as a request or a list line carries it
  std::vector<std::string> Levels;  // UTF-8 host levels; empty when refused
  std::string Refusal;              // empty when the name is accepted
};

const std::vector<TWireNameCase>& WireNameCases();

// "程序\说明.txt" in CP936: the second byte of 程 is 0xCC, of 明 0xF7.
inline const std::string kChineseWireName = "\xB3\xCC\xD0\xF2\\\xCB\xB5\xC3\xF7.txt";

}  // namespace zv::test

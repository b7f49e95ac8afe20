/*
 * Reads the kernel's table of network counters and picks out two by name, so their position in the
 * line does not matter.
 */
#include "ListenCounters.h"

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zv::bench {

// The file holds pairs of lines: "TcpExt: Name Name ..." and "TcpExt: 1 2 ...".
TListenCounters ReadListenCounters() {
  std::ifstream file("/proc/net/netstat");
  if (!file) throw std::runtime_error("cannot read /proc/net/netstat");
  std::string names;
  std::string values;
  // Names and values are read as a pair, so skipping another group drops both its lines and keeps
  // the two in step.
  while (std::getline(file, names) && std::getline(file, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream nameWords(names);
    std::istringstream valueWords(values);
    std::map<std::string, uint64_t> counters;
    std::string name;
    std::string value;
    while (nameWords >> name && valueWords >> value) {
      // Both lines start with the label "TcpExt:", which is no number and would make stoull raise.
      if (name.back() != ':') counters[name] = std::stoull(value);
    }
    if (!counters.contains("ListenOverflows") || !counters.contains("ListenDrops")) break;
    return {counters["ListenOverflows"], counters["ListenDrops"]};
  }
  throw std::runtime_error("/proc/net/netstat has no TcpExt ListenOverflows");
}

}  // namespace zv::bench

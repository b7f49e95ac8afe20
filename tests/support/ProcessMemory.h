#pragma once

// What a process holds, as /proc tells it: its memory and its descriptors.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zv::test {

// The resident memory of process `pid` in KiB; -1 when it cannot be read.
inline long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The number of descriptors process `pid` holds open.
inline long OpenDescriptors(pid_t pid) {
  const std::filesystem::directory_iterator descriptors("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<long>(std::distance(begin(descriptors), end(descriptors)));
}

}  // namespace zv::test

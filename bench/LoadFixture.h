#pragma once

// The release folder of the network benchmark, made from a fixed seed so that
// every machine serves the same bytes: big-1GiB.bin, small-4KiB.bin and
// list/dNN/fNNNN.txt (20 x 1000 files of a few hundred bytes). Main thread only.

#include <filesystem>
#include <string_view>

namespace zv::bench {

// Makes the folder under `root` and prints `fixture_files` and `fixture_s`.
// Returns the exit code; raises std::system_error when a file cannot be written.
int MakeFixture(const std::filesystem::path& root);

// Creates or truncates `path` and writes `text` to it. Raises std::system_error.
void WriteTextFile(const std::filesystem::path& path, std::string_view text);

}  // namespace zv::bench

#pragma once

// The release folders of the network benchmarks, made from a fixed seed so that
// every machine serves the same bytes. Every shape has small-4KiB.bin; besides it
//   network:   big-1GiB.bin and list/dNN/fNNNN.txt (20 x 1000 files of a few hundred bytes)
//   downloads: big-512MiB.bin
//   soak:      big-64MiB.bin, medium-256KiB.bin, medium-1MiB.bin, medium-3MiB.bin,
//              list/dNN/fNNNN.txt (2 x 100) and ten small files under a folder with
//              a Chinese name (资料/说明N.txt)
// and the release of a storm is a size in seven files (MakeStormFixture).
// Main thread only.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zv::bench {

enum class TFixtureShape { Network, Downloads, Soak };

// "network", "downloads" or "soak"; raises std::invalid_argument for another name.
TFixtureShape FixtureShapeNamed(std::string_view name);

// Makes the folder under `root` and prints `fixture_files` and `fixture_s`.
// Returns the exit code; raises std::system_error when a file cannot be written.
int MakeFixture(const std::filesystem::path& root, TFixtureShape shape = TFixtureShape::Network);

// A release of `totalBytes` in seven files, as a new version of an application
// looks: release.pak with three quarters of it, and lib/module1.bin to
// lib/module5.bin with an eighth, a sixteenth and so on down to 1/128, and
// lib/module6.bin with the rest. Prints `fixture_files`, `fixture_bytes` and
// `fixture_s`. Returns the exit code; raises std::system_error.
int MakeStormFixture(const std::filesystem::path& root, uint64_t totalBytes);

// Creates or truncates `path` and writes `text` to it. Raises std::system_error.
void WriteTextFile(const std::filesystem::path& path, std::string_view text);

}  // namespace zv::bench

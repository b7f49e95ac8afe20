/*
 * Generates the benchmark folders with pseudo-random contents and prints how many files were made
 * and how long it took. Each run draws from one generator with a fixed seed, so the order of the
 * writes is part of the result: a file added or moved changes the bytes of those written after it.
 * Folders are created before the files inside them. Files of the same name are overwritten, but
 * others already under the root stay.
 */
#include "LoadFixture.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "BenchErrno.h"
#include "BenchRandom.h"
#include "fs/FileDescriptor.h"
#include "fs/FileIo.h"

namespace zv::bench {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kSmallFileSize = 4096;

// What one shape of the fixture holds besides small-4KiB.bin.
struct TShape {
  const char* BigName;
  size_t BigSize;
  int ListFolders;
  int ListFilesPerFolder;
  bool MediumAndNamed;  // the medium files and the folder with Chinese names
};

// Medium files take the sendfile path in pieces and are long enough to abort mid-reply.
constexpr std::pair<const char*, size_t> kMediumFiles[] = {
    {"medium-256KiB.bin", 256 * 1024}, {"medium-1MiB.bin", kMiB}, {"medium-3MiB.bin", 3 * kMiB}};
// UTF-8 on disk; the list spells them in code page 936 and the clients ask in it, so
// the soak checks the conversion both ways.
constexpr const char* kNamedFolder = "\xE8\xB5\x84\xE6\x96\x99";    // 资料
constexpr const char* kNamedFileStem = "\xE8\xAF\xB4\xE6\x98\x8E";  // 说明
constexpr int kNamedFiles = 10;

// Network leaves the switch for the return below it, so that every path yields a value while the
// switch still names each enumerator.
TShape ShapeOf(TFixtureShape shape) {
  switch (shape) {
    case TFixtureShape::Downloads:
      return {"big-512MiB.bin", 512 * kMiB, 0, 0, false};
    case TFixtureShape::Soak:
      return {"big-64MiB.bin", 64 * kMiB, 2, 100, true};
    case TFixtureShape::Network:
      break;
  }
  return {"big-1GiB.bin", 1024 * kMiB, 20, 1000, false};
}

TFileDescriptor CreateFile(const fs::path& path) {
  TFileDescriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.Valid()) ThrowErrno("create " + path.string());
  return file;
}

// Draws random words a whole 1 MiB block at a time and writes as much of the block as is still
// needed. A short file therefore advances the generator by a full block too: the 4096-byte file
// uses up 131072 words, the same as a file of 1 MiB.
void WriteRandomFile(const fs::path& path, size_t size, TRandom& random) {
  const TFileDescriptor file = CreateFile(path);
  const std::string failure = "write " + path.string();
  std::vector<uint64_t> block(kMiB / sizeof(uint64_t));
  for (size_t written = 0; written < size;) {
    for (auto& word : block) word = random.Next();
    const size_t chunk = std::min(size - written, kMiB);
    WriteAll(file.Get(), {reinterpret_cast<const char*>(block.data()), chunk}, failure);
    written += chunk;
  }
}

// Text of 200 to 599 bytes, different in every file, so that no two digests match.
std::string SmallFileText(int folder, int file, TRandom& random) {
  std::string text = "folder " + std::to_string(folder) + ", file " + std::to_string(file) + "\n";
  // The opening line counts towards this length. With a target of 200, "folder 3, file 7" and its
  // newline take 17 bytes, so 183 random letters follow. That line names the folder and file,
  // which keeps the texts apart even if the letters were to repeat.
  const size_t size = 200 + random.Next() % 400;
  while (text.size() < size) text += static_cast<char>('a' + random.Next() % 26);
  text += '\n';
  return text;
}

}  // namespace

void WriteTextFile(const fs::path& path, std::string_view text) {
  const TFileDescriptor file = CreateFile(path);
  WriteAll(file.Get(), text, "write " + path.string());
}

TFixtureShape FixtureShapeNamed(std::string_view name) {
  if (name == "network") return TFixtureShape::Network;
  if (name == "downloads") return TFixtureShape::Downloads;
  if (name == "soak") return TFixtureShape::Soak;
  throw std::invalid_argument("unknown fixture shape " + std::string(name));
}

int MakeFixture(const fs::path& root, TFixtureShape kind) {
  const auto start = std::chrono::steady_clock::now();
  const TShape shape = ShapeOf(kind);
  TRandom random(20270101);
  fs::create_directories(root);
  // The big file and small-4KiB.bin, which every shape has. Network ends at 2 + 20 * 1000 = 20002
  // files, soak at 2 + 200 + 3 + 10 = 215.
  int files = 2;
  WriteRandomFile(root / shape.BigName, shape.BigSize, random);
  WriteRandomFile(root / "small-4KiB.bin", kSmallFileSize, random);
  // Downloads has no list folders, so the loop does not run and no "list" folder appears.
  for (int folder = 0; folder < shape.ListFolders; ++folder) {
    char folderName[16];
    std::snprintf(folderName, sizeof folderName, "d%02d", folder);
    const fs::path folderPath = root / "list" / folderName;
    fs::create_directories(folderPath);
    for (int file = 0; file < shape.ListFilesPerFolder; ++file) {
      char fileName[16];
      std::snprintf(fileName, sizeof fileName, "f%04d.txt", file);
      WriteTextFile(folderPath / fileName, SmallFileText(folder, file, random));
      ++files;
    }
  }
  if (shape.MediumAndNamed) {
    for (const auto& [name, size] : kMediumFiles) {
      WriteRandomFile(root / name, size, random);
      ++files;
    }
    fs::create_directories(root / kNamedFolder);
    for (int file = 0; file < kNamedFiles; ++file) {
      const std::string name = kNamedFileStem + std::to_string(file) + ".txt";
      // List folders count from 0, so -1 keeps the opening line of these texts different from that
      // of every list file.
      WriteTextFile(root / kNamedFolder / name, SmallFileText(-1, file, random));
      ++files;
    }
  }
  std::printf("fixture_files %d\n", files);
  std::printf("fixture_s %.3f\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}

int MakeStormFixture(const fs::path& root, uint64_t totalBytes) {
  constexpr int kHalvedModules = 5;
  const auto start = std::chrono::steady_clock::now();
  TRandom random(20270102);
  fs::create_directories(root / "lib");
  // Dividing first keeps the product from overflowing; what the division rounds off ends up in
  // module6.bin.
  const uint64_t pack = totalBytes / 4 * 3;
  WriteRandomFile(root / "release.pak", pack, random);
  uint64_t written = pack;
  for (int module = 1; module <= kHalvedModules; ++module) {
    // Module 1 shifts by 3, which is an eighth, and module 5 by 7, which is 1/128.
    const uint64_t size = totalBytes >> (module + 2);
    WriteRandomFile(root / "lib" / ("module" + std::to_string(module) + ".bin"), size, random);
    written += size;
  }
  // The remainder makes the sum exact whatever was rounded down. For 1000 bytes the pack gets 750,
  // the modules 125, 62, 31, 15 and 7, and this file 10. The subtraction cannot wrap, because the
  // earlier files take at most 127/128 of the total.
  WriteRandomFile(root / "lib" / "module6.bin", totalBytes - written, random);
  std::printf("fixture_files %d\n", kHalvedModules + 2);
  std::printf("fixture_bytes %llu\n", static_cast<unsigned long long>(totalBytes));
  std::printf("fixture_s %.3f\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}

}  // namespace zv::bench

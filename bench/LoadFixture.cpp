#include "LoadFixture.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchErrno.h"
#include "BenchRandom.h"
#include "platform/FileDescriptor.h"
#include "platform/FileIo.h"

namespace zv::bench {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kBigFileSize = 1024 * kMiB;
constexpr size_t kSmallFileSize = 4096;
constexpr int kListFolders = 20;
constexpr int kListFilesPerFolder = 1000;

TFileDescriptor CreateFile(const fs::path& path) {
  TFileDescriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.Valid()) ThrowErrno("create " + path.string());
  return file;
}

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

int MakeFixture(const fs::path& root) {
  const auto start = std::chrono::steady_clock::now();
  TRandom random(20270101);
  fs::create_directories(root);
  WriteRandomFile(root / "big-1GiB.bin", kBigFileSize, random);
  WriteRandomFile(root / "small-4KiB.bin", kSmallFileSize, random);
  for (int folder = 0; folder < kListFolders; ++folder) {
    char folderName[16];
    std::snprintf(folderName, sizeof folderName, "d%02d", folder);
    const fs::path folderPath = root / "list" / folderName;
    fs::create_directories(folderPath);
    for (int file = 0; file < kListFilesPerFolder; ++file) {
      char fileName[16];
      std::snprintf(fileName, sizeof fileName, "f%04d.txt", file);
      WriteTextFile(folderPath / fileName, SmallFileText(folder, file, random));
    }
  }
  std::printf("fixture_files %d\n", kListFolders * kListFilesPerFolder + 2);
  std::printf("fixture_s %.3f\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}

}  // namespace zv::bench

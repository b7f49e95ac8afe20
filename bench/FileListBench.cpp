// Times the file-list build on a large release folder.
//
//   zv_bench_file_list generate DIR     makes the fixture tree (about 20,000 files, 1.5 GiB)
//   zv_bench_file_list generate-mixed DIR  makes a release as most are: 8,000 small files
//                                       (1-64 KiB, about 256 MiB) and four of 64 MiB
//   zv_bench_file_list measure DIR [N]  N full builds on each digest path the processor
//                                       runs (single = OpenSSL alone, as before the lanes),
//                                       then N rebuilds after one 1 MiB file changed,
//                                       through the digest cache; prints medians
//   zv_bench_file_list rates DIR [N]    GB/s per core of each path on many small (4-64 KiB)
//                                       and many medium (1-8 MiB) files, one worker; makes
//                                       DIR/small and DIR/medium first when missing
//   zv_bench_file_list rebuilds DIR [N] the rebuilds alone, for a profiler
//   zv_bench_file_list poll DIR [N]     N passes of the polling watch over the tree
//                                       (what --watch poll costs every period)

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "BenchRandom.h"
#include "catalog/CommonUnit.h"
#include "digest/FileDigestQueue.h"
#include "digest/MD5.h"
#include "digest/Md5Lanes.h"
#include "fs/PollingFolderMonitor.h"
#include "protocol/FileListText.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1024 * 1024;
constexpr int kSubFolders = 10;
constexpr int kFilesPerFolder = 100;

// The shape of a fixture tree: module<N>/part<M>/file<K>.dat of 1-64 KiB each,
// and large files in media/.
struct TTreeShape {
  int TopFolders = 20;
  int LargeFiles = 12;
  size_t LargeMinMiB = 50;  // each large file has LargeMinMiB to LargeMaxMiB
  size_t LargeMaxMiB = 100;
};
constexpr TTreeShape kUniformTree{};
constexpr TTreeShape kMixedTree{
    .TopFolders = 8, .LargeFiles = 4, .LargeMinMiB = 64, .LargeMaxMiB = 64};
const char* const kChangedFile = "changed-1MiB.bin";

using zv::bench::TRandom;

void WriteRandomFile(const fs::path& path, size_t size, TRandom& random) {
  std::vector<uint64_t> block(kMiB / sizeof(uint64_t));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (size_t written = 0; written < size;) {
    for (auto& word : block) word = random.Next();
    const size_t chunk = std::min(size - written, kMiB);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(chunk));
    written += chunk;
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

int Generate(const fs::path& root, const TTreeShape& shape) {
  TRandom random(20261213);
  uint64_t bytes = 0;
  for (int top = 0; top < shape.TopFolders; ++top) {
    for (int sub = 0; sub < kSubFolders; ++sub) {
      const fs::path folder =
          root / ("module" + std::to_string(top)) / ("part" + std::to_string(sub));
      fs::create_directories(folder);
      for (int file = 0; file < kFilesPerFolder; ++file) {
        const size_t size = 1024 + random.Next() % (63 * 1024);
        WriteRandomFile(folder / ("file" + std::to_string(file) + ".dat"), size, random);
        bytes += size;
      }
    }
  }
  fs::create_directories(root / "media");
  for (int i = 0; i < shape.LargeFiles; ++i) {
    const size_t size =
        (shape.LargeMinMiB + random.Next() % (shape.LargeMaxMiB - shape.LargeMinMiB + 1)) * kMiB;
    WriteRandomFile(root / "media" / ("video" + std::to_string(i) + ".bin"), size, random);
    bytes += size;
  }
  WriteRandomFile(root / kChangedFile, kMiB, random);
  bytes += kMiB;
  std::printf("generated %d files, %.2f GiB in %s\n",
              shape.TopFolders * kSubFolders * kFilesPerFolder + shape.LargeFiles + 1,
              static_cast<double>(bytes) / (1024.0 * kMiB), root.c_str());
  return 0;
}

double BuildSeconds(const std::string& root, zv::TDigestCache* cache, size_t* lineCount) {
  const auto start = Clock::now();
  std::vector<std::string> lines{zv::FileListHeaderLine(0, "1.0.0.0")};
  zv::TKeptFiles kept;  // zvud keeps the bytes of small files as it builds
  zv::ScanReleaseFolder(root, root, lines, {.Cache = cache, .Kept = &kept});
  const std::string text = zv::JoinFileListLines(lines);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (lineCount) *lineCount = lines.size() - 1;
  return seconds;
}

// As zvud's first build of a folder: with a cache of its own, which keeps the
// small files' bytes (without one, nothing would be kept).
double FirstBuildSeconds(const std::string& root, size_t* lineCount) {
  zv::TDigestCache cache;
  return BuildSeconds(root, &cache, lineCount);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::vector<double> RebuildSeconds(const std::string& root, int runs) {
  zv::TDigestCache cache;
  BuildSeconds(root, &cache, nullptr);  // fills the cache
  std::vector<double> rebuild;
  TRandom random(static_cast<uint64_t>(Clock::now().time_since_epoch().count()));
  for (int i = 0; i < runs; ++i) {
    WriteRandomFile(fs::path(root) / kChangedFile, kMiB, random);
    rebuild.push_back(BuildSeconds(root, &cache, nullptr));
  }
  std::printf("cached_digests %zu\n", cache.Size());
  return rebuild;
}

int MeasurePollPass(const std::string& root, int runs) {
  std::vector<double> passes;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    [[maybe_unused]] const uint64_t signature = zv::TreeSignature(root);
    passes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::printf("poll_pass_s %.4f\n", Median(passes));
  return 0;
}

constexpr zv::TMd5Path kPaths[] = {zv::TMd5Path::Single, zv::TMd5Path::Avx2, zv::TMd5Path::Avx512};

// Processor time of the whole process, every thread and the kernel's work for it.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int Measure(const std::string& root, int runs) {
  size_t files = 0;
  for (const zv::TMd5Path path : kPaths) {
    if (!zv::Md5PathRuns(path)) continue;
    zv::ForceMd5Path(path);
    std::vector<double> full;
    std::vector<double> cpu;
    for (int i = 0; i < runs; ++i) {
      const double cpuStart = ProcessCpuSeconds();
      full.push_back(FirstBuildSeconds(root, &files));
      cpu.push_back(ProcessCpuSeconds() - cpuStart);
    }
    std::printf("full_build_%s_s %.4f\n", zv::Md5PathName(path), Median(full));
    std::printf("full_build_%s_cpu_s %.4f\n", zv::Md5PathName(path), Median(cpu));
  }
  zv::ForceMd5Path(std::nullopt);
  std::printf("chosen_path %s\n", zv::Md5PathName(zv::ChosenMd5Path()));
  std::vector<double> full;
  for (int i = 0; i < runs; ++i) full.push_back(FirstBuildSeconds(root, &files));
  const std::vector<double> rebuild = RebuildSeconds(root, runs);
  std::printf("files %zu\n", files);
  std::printf("full_build_s %.4f\n", Median(full));
  std::printf("rebuild_one_change_s %.4f\n", Median(rebuild));
  return 0;
}

// Files of random sizes in [low, high) bytes until `total` bytes, in DIR/name.
std::vector<std::string> SizeClassFiles(const fs::path& dir, const char* name, size_t low,
                                        size_t high, size_t total) {
  const fs::path folder = dir / name;
  const bool made = fs::exists(folder);
  fs::create_directories(folder);
  TRandom sizes(total + low);  // apart from the content's, so that the list is the same
  TRandom content(total);      // whether the files are written now or were before
  std::vector<std::string> paths;
  for (size_t bytes = 0; bytes < total;) {
    const size_t size = low + sizes.Next() % (high - low);
    paths.push_back((folder / ("f" + std::to_string(paths.size()))).string());
    if (!made) WriteRandomFile(paths.back(), size, content);
    bytes += size;
  }
  return paths;
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One worker over every file: bytes per second of the worker thread's own
// processor time, so that other load on the machine does not count.
void MeasureRate(const char* name, const std::vector<std::string>& paths, int runs, size_t piece) {
  std::vector<const std::string*> pointers;
  uint64_t bytes = 0;
  for (const std::string& path : paths) {
    pointers.push_back(&path);
    bytes += fs::file_size(path);
  }
  for (const zv::TMd5Path path : kPaths) {
    if (!zv::Md5PathRuns(path)) continue;
    std::vector<double> cpu;
    std::vector<double> wall;
    for (int i = 0; i < runs; ++i) {
      zv::TFileDigestQueue queue(pointers, {.Piece = piece});
      const double cpuStart = ThreadCpuSeconds();
      const auto start = Clock::now();
      queue.Work({}, path);
      wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      cpu.push_back(ThreadCpuSeconds() - cpuStart);
    }
    std::printf("rate_%s_%s_gb_per_s %.2f (wall %.2f; %zu files, %.0f MiB)\n", name,
                zv::Md5PathName(path), static_cast<double>(bytes) / Median(cpu) / 1e9,
                static_cast<double>(bytes) / Median(wall) / 1e9, paths.size(),
                static_cast<double>(bytes) / kMiB);
  }
}

int MeasureRates(const fs::path& dir, int runs, size_t piece) {
  const auto small = SizeClassFiles(dir, "small", 4 * 1024, 64 * 1024, 256 * kMiB);
  const auto medium = SizeClassFiles(dir, "medium", kMiB, 8 * kMiB, 512 * kMiB);
  for (const auto& list : {small, medium}) {  // page cache
    for (const std::string& path : list) zv::MD5File(path);
  }
  MeasureRate("small", small, runs, piece);
  MeasureRate("medium", medium, runs, piece);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  try {
    if (mode == "generate") return Generate(argv[2], kUniformTree);
    if (mode == "generate-mixed") return Generate(argv[2], kMixedTree);
    const int runs = argc > 3 ? std::stoi(argv[3]) : 5;
    if (mode == "measure") return Measure(argv[2], runs);
    if (mode == "poll") return MeasurePollPass(argv[2], runs);
    if (mode == "rates") {
      const size_t piece =
          argc > 4 ? std::stoul(argv[4]) * 1024 : zv::TFileDigestQueue::kDefaultPiece;
      return MeasureRates(argv[2], runs, piece);
    }
    if (mode == "rebuilds") {  // for a profiler: the cached rebuilds alone
      std::printf("rebuild_one_change_s %.4f\n", Median(RebuildSeconds(argv[2], runs)));
      return 0;
    }
  } catch (const std::exception& error) {
    std::cerr << "zv_bench_file_list: " << error.what() << "\n";
    return 1;
  }
  std::cerr << "usage: zv_bench_file_list generate DIR | generate-mixed DIR | measure DIR [RUNS] | "
               "rates DIR [RUNS] | "
               "poll DIR [RUNS]\n";
  return 2;
}

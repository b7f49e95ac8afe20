/*
 * Gathers the figures from several kernel sources: getrusage for processor time, getrlimit for the
 * limit, text under /proc for memory and start time, and the /proc/self/fd folder for descriptors.
 * ReadProcessFigures calls one helper per field; those that parse text load it with FileText and
 * take the number out with NumberAt. A source that fails leaves 0 in its own field and does not
 * stop the others. Only the start time is kept between calls.
 */
#include "platform/ProcessFigures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace zv {
namespace {

// Reads to the end of the stream instead of asking for a size, since files under /proc report a
// size of 0. A file that cannot be opened gives an empty string, which the parsers turn into
// nullopt or 0.
std::string FileText(const char* path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Reads the digits at the start and ignores what follows, so "1234 567" gives 1234. A leading
// blank, a sign or a value beyond 64 bits gives nullopt.
std::optional<uint64_t> NumberAt(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

double Seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double CpuSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// The second field of /proc/self/statm, in pages.
uint64_t ResidentBytes() {
  const std::string statm = FileText("/proc/self/statm");
  const size_t blank = statm.find(' ');
  if (blank == std::string::npos) return 0;
  const std::optional<uint64_t> pages = NumberAt(std::string_view(statm).substr(blank + 1));
  return pages.value_or(0) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Linux 6.2 and later give the count as the size of /proc/self/fd, at no cost;
// a listing costs about a microsecond per descriptor, 100 ms a scrape at
// 100,000 connections.
uint64_t OpenDescriptors() {
  struct stat folder {};
  if (stat("/proc/self/fd", &folder) == 0 && folder.st_size > 0) {
    return static_cast<uint64_t>(folder.st_size);
  }
  return ListedDescriptors();
}

uint64_t MaxDescriptors() {
  rlimit limit{};
  // 0 stands for "no limit" as well as for a failed read.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

// Constant for the process's life, so read once.
double StartTime() {
  static const double startTime = [] {
    const std::optional<uint64_t> ticks = StartTicksOfStat(FileText("/proc/self/stat"));
    const std::optional<uint64_t> boot = BootTimeOfStat(FileText("/proc/stat"));
    if (!ticks || !boot) return 0.0;
    // Ticks count from boot: with a boot time of 1000 and 250 ticks at 100 per second, the result
    // is 1002.5.
    return static_cast<double>(*boot) +
           static_cast<double>(*ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }();
  return startTime;
}

}  // namespace

uint64_t ListedDescriptors() {
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir("/proc/self/fd"), closedir);
  if (!folder) return 0;
  uint64_t count = 0;
  while (const dirent* entry = readdir(folder.get())) {
    // Leaves out "." and ".."; the descriptors' own entries are named by their numbers.
    if (entry->d_name[0] != '.') ++count;
  }
  // Less the one the listing itself holds open.
  return count == 0 ? 0 : count - 1;
}

std::optional<uint64_t> StartTicksOfStat(std::string_view stat) {
  const size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string_view::npos) return std::nullopt;
  // After the name come the state (field 3) and the fields up to the start time (22).
  std::string_view rest = stat.substr(nameEnd + 1);
  constexpr int kFieldsAfterName = 22 - 2;
  // Nineteen rounds skip fields 3 to 21 and leave `rest` at the blank before field 22.
  for (int field = 1; field < kFieldsAfterName; ++field) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    const size_t end = rest.find(' ', start);
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  const size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  return NumberAt(rest.substr(start));
}

std::optional<uint64_t> BootTimeOfStat(std::string_view stat) {
  // The newline in front ties the key to the start of a line; the "cpu" lines come first in
  // /proc/stat, so "btime" has one before it.
  constexpr std::string_view kKey = "\nbtime ";
  const size_t at = stat.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  return NumberAt(stat.substr(at + kKey.size()));
}

TProcessFigures ReadProcessFigures() {
  return {.StartTime = StartTime(),
          .CpuSeconds = CpuSeconds(),
          .ResidentBytes = ResidentBytes(),
          .OpenDescriptors = OpenDescriptors(),
          .MaxDescriptors = MaxDescriptors()};
}

}  // namespace zv

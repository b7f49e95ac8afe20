#include "fs/PollingFolderMonitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "fs/FileDescriptor.h"

namespace zv {
namespace {

constexpr uint64_t kMissingTree = 0x6d697373696e6721ULL;

// FNV-1a over bytes, then mixed: each entry's value is added to the tree's, so
// the order in which a folder lists its entries does not matter.
uint64_t Fnv(uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return hash;
}

uint64_t Mix(uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  return value;
}

uint64_t EntryValue(const std::string& path, const struct stat& facts) {
  const int64_t marks[] = {static_cast<int64_t>(facts.st_ino),
                           static_cast<int64_t>(facts.st_mode),
                           static_cast<int64_t>(facts.st_size),
                           facts.st_mtim.tv_sec,
                           facts.st_mtim.tv_nsec,
                           facts.st_ctim.tv_sec,
                           facts.st_ctim.tv_nsec};
  uint64_t hash = Fnv(0xcbf29ce484222325ULL, path);
  hash = Fnv(hash, std::string_view(reinterpret_cast<const char*>(marks), sizeof marks));
  return Mix(hash);
}

// Adds the values of every entry below the open folder `fd` to `sum`.
void AddFolder(int fd, const std::string& path, uint64_t& sum) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat facts {};
    if (fstatat(dirfd(dir), entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string child = path + "/" + std::string(name);
    sum += EntryValue(child, facts);
    if (!S_ISDIR(facts.st_mode)) continue;
    const int sub =
        openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) AddFolder(sub, child, sum);
  }
  closedir(dir);
}

class TPollingFolderMonitor final : public TFolderMonitor {
 public:
  explicit TPollingFolderMonitor(std::chrono::milliseconds period) : Period(period) {}
  ~TPollingFolderMonitor() override { SetActive(false); }

  void SetActive(bool active) override {
    if (active == Active()) return;
    if (!active) {
      Poller.request_stop();
      Poller.join();
      Poller = std::jthread();
      return;
    }
    Poller = std::jthread([root = FolderName, period = Period, onChange = OnChange, this](
                              const std::stop_token& stop) { Poll(stop, root, period, onChange); });
  }

  bool Active() const override { return Poller.joinable(); }

 private:
  void Poll(const std::stop_token& stop, const std::string& root, std::chrono::milliseconds period,
            const std::function<void()>& onChange) {
    uint64_t last = TreeSignature(root);
    while (SleepOnePeriod(stop, period)) {
      const uint64_t now = TreeSignature(root);
      if (now == last) continue;
      last = now;
      if (onChange) onChange();
    }
  }

  // False once the monitor stops, at once.
  bool SleepOnePeriod(const std::stop_token& stop, std::chrono::milliseconds period) {
    std::unique_lock lock(SleepLock);
    SleepEnd.wait_for(lock, stop, period, [] { return false; });
    return !stop.stop_requested();
  }

  const std::chrono::milliseconds Period;
  std::mutex SleepLock;  // only for the poll thread's timed sleep
  std::condition_variable_any SleepEnd;
  std::jthread Poller;  // present while active
};

}  // namespace

std::unique_ptr<TFolderMonitor> MakePollingFolderMonitor(std::chrono::milliseconds period) {
  return std::make_unique<TPollingFolderMonitor>(period);
}

uint64_t TreeSignature(const std::string& root) {
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return kMissingTree;
  struct stat facts {};
  uint64_t sum = fstat(fd, &facts) == 0 ? EntryValue(".", facts) : 0;
  AddFolder(fd, ".", sum);
  return sum;
}

bool IsOnNetworkFileSystem(const std::string& folder) {
  struct statfs facts {};
  if (statfs(folder.c_str(), &facts) != 0) return false;
  switch (static_cast<uint64_t>(facts.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x00C36400:  // Ceph
    case 0x65735546:  // FUSE (sshfs and the like)
    case 0x5346414F:  // AFS
    case 0x01021997:  // 9P
      return true;
    default:
      return false;
  }
}

}  // namespace zv

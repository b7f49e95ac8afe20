#include "fs/PollingFolderMonitor.h"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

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

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Adds the values of every entry of `listing` (the folder `folder`, named `key` in
// the signature) and of everything below them to `sum`; false once stopped.
bool AddFolder(const TMetadataSource& source, const std::string& folder, const std::string& key,
               const TMetadataListing& listing, uint64_t& sum, const std::stop_token& stop) {
  for (const TMetadataEntry& entry : listing.Entries) {
    if (stop.stop_requested()) return false;
    const std::string childKey = key + "/" + entry.Name;
    sum += EntryValue(childKey, entry.Facts);
    if (!S_ISDIR(entry.Facts.st_mode)) continue;
    const std::string child = folder + "/" + entry.Name;
    const std::optional<TMetadataListing> sub = source.List(child, stop);
    if (stop.stop_requested()) return false;
    // A folder swapped for a link or another folder since its entry was read is
    // not entered: its entry's value already differs, the next pass walks it.
    if (!sub || !SameFile(sub->Facts, entry.Facts)) continue;
    if (!AddFolder(source, child, childKey, *sub, sum, stop)) return false;
  }
  return true;
}

// One activation: what its poll thread reads, owned jointly by the monitor (while
// the activation is current) and by the thread, which may outlive the monitor.
// Root, Period and Source are constant; Stop is thread-safe; OnChange is guarded
// by DeliveryLock, which is held around each call of it and nowhere else, and is
// emptied when the monitor lets the activation go.
struct TPollActivation {
  TPollActivation(std::string root, std::chrono::milliseconds period,
                  std::shared_ptr<const TMetadataSource> source, std::function<void()> onChange)
      : Root(std::move(root)),
        Period(period),
        Source(std::move(source)),
        OnChange(std::move(onChange)) {}

  const std::string Root;
  const std::chrono::milliseconds Period;
  const std::shared_ptr<const TMetadataSource> Source;
  std::stop_source Stop;
  std::mutex DeliveryLock;
  std::function<void()> OnChange;  // guarded by DeliveryLock; empty once let go
  std::mutex SleepLock;            // guards BaselineTaken; the poll thread's timed sleep
  std::condition_variable_any SleepEnd;
  bool BaselineTaken = false;  // the first signature is there (or will never be)
};

// How long SetActive waits for the first signature: a change made once the
// monitor is active must differ from it, but a share that hangs must not hold
// the controlling thread.
constexpr std::chrono::milliseconds kBaselineWait{2000};

void NoteBaseline(TPollActivation& activation) {
  {
    std::lock_guard guard(activation.SleepLock);
    activation.BaselineTaken = true;
  }
  activation.SleepEnd.notify_all();
}

void WaitForBaseline(TPollActivation& activation) {
  std::unique_lock lock(activation.SleepLock);
  activation.SleepEnd.wait_for(lock, kBaselineWait, [&] { return activation.BaselineTaken; });
}

// False once the activation is stopped, at once.
bool SleepOnePeriod(TPollActivation& activation, const std::stop_token& stop) {
  std::unique_lock lock(activation.SleepLock);
  activation.SleepEnd.wait_for(lock, stop, activation.Period, [] { return false; });
  return !stop.stop_requested();
}

// Calls OnChange unless the activation was let go; holding DeliveryLock meanwhile
// is what lets LetGo know that no call is left running once it has the lock.
void Deliver(TPollActivation& activation) {
  std::lock_guard guard(activation.DeliveryLock);
  if (activation.OnChange) activation.OnChange();
}

// The poll thread's body. Every pass gives up as soon as the activation stops.
void Poll(const std::shared_ptr<TPollActivation>& activation) {
  const std::stop_token stop = activation->Stop.get_token();
  std::optional<uint64_t> last = TreeSignature(activation->Root, *activation->Source, stop);
  NoteBaseline(*activation);
  while (last && SleepOnePeriod(*activation, stop)) {
    const std::optional<uint64_t> now = TreeSignature(activation->Root, *activation->Source, stop);
    if (!now) return;
    if (*now == *last) continue;
    last = now;
    Deliver(*activation);
  }
}

// Owns the current activation, if any, jointly with its poll thread; earlier
// activations belong to their threads alone. The settings, SetActive and the
// destructor run on the controlling thread, which alone touches Current: no lock.
class TPollingFolderMonitor final : public TFolderMonitor {
 public:
  TPollingFolderMonitor(std::chrono::milliseconds period,
                        std::shared_ptr<const TMetadataSource> source)
      : Period(period),
        Source(source ? std::move(source) : std::make_shared<const THostMetadataSource>()) {}
  ~TPollingFolderMonitor() override { SetActive(false); }

  void SetActive(bool active) override {
    if (active == Active()) return;
    if (!active) {
      LetGo(std::exchange(Current, nullptr));
      return;
    }
    auto activation = std::make_shared<TPollActivation>(FolderName, Period, Source, OnChange);
    std::thread([activation] { Poll(activation); }).detach();
    WaitForBaseline(*activation);
    Current = std::move(activation);
  }

  bool Active() const override { return Current != nullptr; }

 private:
  // Stops the activation's thread without waiting for it: it may sit in a listing
  // that never returns. Waits only for a delivery in progress (see the header).
  static void LetGo(const std::shared_ptr<TPollActivation>& activation) {
    activation->Stop.request_stop();
    std::function<void()> dropped;
    {
      std::lock_guard guard(activation->DeliveryLock);
      dropped = std::exchange(activation->OnChange, nullptr);
    }
    // `dropped`, and whatever it holds, goes here on the controlling thread.
  }

  const std::chrono::milliseconds Period;
  const std::shared_ptr<const TMetadataSource> Source;
  std::shared_ptr<TPollActivation> Current;  // present while active
};

}  // namespace

std::unique_ptr<TFolderMonitor> MakePollingFolderMonitor(
    std::chrono::milliseconds period, std::shared_ptr<const TMetadataSource> source) {
  return std::make_unique<TPollingFolderMonitor>(period, std::move(source));
}

std::optional<uint64_t> TreeSignature(const std::string& root, const TMetadataSource& source,
                                      const std::stop_token& stop) {
  const std::optional<TMetadataListing> top = source.List(root, stop);
  if (stop.stop_requested()) return std::nullopt;
  if (!top) return kMissingTree;
  uint64_t sum = EntryValue(".", top->Facts);
  if (!AddFolder(source, root, ".", *top, sum, stop)) return std::nullopt;
  return sum;
}

uint64_t TreeSignature(const std::string& root) {
  return *TreeSignature(root, THostMetadataSource(), std::stop_token());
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

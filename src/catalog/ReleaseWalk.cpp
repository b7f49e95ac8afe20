#include "catalog/ReleaseWalk.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "protocol/FileListText.h"

namespace zv {
namespace {

// Folders this deep or shallower are handed to the workers; deeper ones are walked
// by the thread that found them. Two levels give enough pieces to share the work
// without a hand-over for every small folder.
constexpr int kSharedDepth = 2;

unsigned char FoldAscii(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

bool ListedBefore(const TFolderEntry& a, const TFolderEntry& b) {
  const auto foldedLess = [](char x, char y) {
    return FoldAscii(static_cast<unsigned char>(x)) < FoldAscii(static_cast<unsigned char>(y));
  };
  const std::string& p = a.Name;
  const std::string& q = b.Name;
  if (std::lexicographical_compare(p.begin(), p.end(), q.begin(), q.end(), foldedLess)) {
    return true;
  }
  if (std::lexicographical_compare(q.begin(), q.end(), p.begin(), p.end(), foldedLess)) {
    return false;
  }
  return p < q;
}

int32_t LowWord(int64_t size) { return static_cast<int32_t>(static_cast<uint32_t>(size)); }

// One folder's share of the result. A subfolder's files go in at the position
// where the subfolder stood among this folder's entries.
struct TFolderNode {
  TFolderNode(std::string path, int depth) : Path(std::move(path)), Depth(depth) {}

  std::string Path;
  int Depth;
  std::vector<TListedFile> Files;
  std::vector<std::string> Skipped;
  std::vector<std::pair<size_t, std::unique_ptr<TFolderNode>>> Children;
};

class TParallelWalk {
 public:
  TParallelWalk(const std::string& root, const TFolderSource& source, std::stop_token stop,
                std::atomic<size_t>* found)
      : Root(root), Source(source), Stop(std::move(stop)), Found(found) {}

  TWalkResult Run(const std::string& folder, unsigned threads) {
    TFolderNode top(folder, 0);
    Enqueue(&top);
    {
      std::vector<std::jthread> helpers;
      for (unsigned i = 1; i < threads; ++i) helpers.emplace_back([this] { Work(); });
      Work();
    }
    if (Failure) std::rethrow_exception(Failure);
    TWalkResult result;
    result.Files.reserve(CountFiles(top));
    Flatten(top, result);
    return result;
  }

 private:
  void Enqueue(TFolderNode* node) {
    std::lock_guard guard(Lock);
    Queue.push_back(node);
    ++Pending;
    Wake.notify_one();
  }

  void Work() {
    for (TFolderNode* node; (node = Next()) != nullptr;) {
      try {
        Expand(*node);
      } catch (...) {
        std::lock_guard guard(Lock);
        if (!Failure) Failure = std::current_exception();
      }
      std::lock_guard guard(Lock);
      if (--Pending == 0) Wake.notify_all();
    }
  }

  TFolderNode* Next() {
    std::unique_lock guard(Lock);
    Wake.wait(guard, [this] { return !Queue.empty() || Pending == 0; });
    if (Queue.empty()) return nullptr;
    TFolderNode* node = Queue.front();
    Queue.pop_front();
    return node;
  }

  void Expand(TFolderNode& node) {
    if (Stop.stop_requested()) throw TScanAbandoned();
    auto entries = Source.List(node.Path);
    if (!entries) return;
    std::sort(entries->begin(), entries->end(), ListedBefore);
    const size_t before = node.Files.size();
    for (TFolderEntry& entry : *entries) Entry(node, entry);
    if (Found) Found->fetch_add(node.Files.size() - before);
  }

  void Entry(TFolderNode& node, TFolderEntry& entry) {
    const int32_t attr = entry.Facts.Attr;
    if ((attr & faHidden) == attr) return;
    std::string path = node.Path + "/" + entry.Name;
    if (!ClientCanName(entry.Name, node.Path == Root)) {
      node.Skipped.push_back(path.substr(std::min(path.size(), Root.size() + 1)));
      return;
    }
    if ((attr & faDirectory) == attr) {
      auto child = std::make_unique<TFolderNode>(std::move(path), node.Depth + 1);
      TFolderNode& placed = *node.Children.emplace_back(node.Files.size(), std::move(child)).second;
      if (placed.Depth <= kSharedDepth) {
        Enqueue(&placed);
      } else {
        Expand(placed);
      }
      return;
    }
    node.Files.push_back(
        TListedFile{TZVFileObject{std::move(path), LowWord(entry.Facts.Size), attr, {}},
                    entry.Facts.HasContent, entry.Facts.Stamp});
  }

  static size_t CountFiles(const TFolderNode& node) {
    size_t count = node.Files.size();
    for (const auto& child : node.Children) count += CountFiles(*child.second);
    return count;
  }

  static void Flatten(TFolderNode& node, TWalkResult& result) {
    result.SkippedNames.insert(result.SkippedNames.end(),
                               std::make_move_iterator(node.Skipped.begin()),
                               std::make_move_iterator(node.Skipped.end()));
    auto child = node.Children.begin();
    for (size_t i = 0; i <= node.Files.size(); ++i) {
      for (; child != node.Children.end() && child->first == i; ++child) {
        Flatten(*child->second, result);
      }
      if (i < node.Files.size()) result.Files.push_back(std::move(node.Files[i]));
    }
  }

  const std::string& Root;
  const TFolderSource& Source;
  const std::stop_token Stop;
  std::atomic<size_t>* const Found;

  std::mutex Lock;
  std::condition_variable Wake;
  std::deque<TFolderNode*> Queue;  // guarded by Lock
  size_t Pending = 0;              // guarded by Lock: queued or being expanded
  std::exception_ptr Failure;      // guarded by Lock
};

}  // namespace

TWalkResult WalkRelease(const std::string& root, const std::string& folder,
                        const TFolderSource& source, unsigned threads, std::stop_token stop,
                        std::atomic<size_t>* found) {
  return TParallelWalk(root, source, std::move(stop), found).Run(folder, std::max(1u, threads));
}

}  // namespace zv

#pragma once

// What the running service has done and who it is serving: the counters behind
// the metrics endpoint, the record of each reply for the access log, and the
// connections open now for the window's clients view.
//
// TServiceActivity is owned by the data module and lives as long as it. The
// event-loop threads count and record; any thread reads.
//
// Locks: the counters are atomics, so counting takes no lock on the serving
// path. SessionsLock guards the set of open connections (taken once when a
// connection opens and once when it ends, and by a reader taking a snapshot);
// HoldersLock guards, for each release, the addresses that received its list now
// published (taken once per list reply). Each session's LastRequestLock guards the
// pointer to its last request, taken once per request and by a snapshot; nothing
// else is taken under it. A snapshot chooses its connections and takes their
// figures under SessionsLock, but copies no request name there: it shares each
// last request (an immutable record) and copies the names after letting go.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zv {

enum class TRequestKind { List = 0, File = 1 };

// The releases a list can come from: the one published to every client, and the
// candidate of a staged rollout, which only some clients get.
enum class TRelease : uint8_t { Current = 0, Candidate = 1 };
inline constexpr size_t kReleaseCount = 2;
// "current" or "candidate", as the logs and the metrics name them.
std::string_view ReleaseName(TRelease release);

// One reply, as the access log writes it.
struct TReplyRecord {
  std::chrono::system_clock::time_point Ended;
  std::string Client;       // the client's address
  uint64_t Connection = 0;  // the connection's number, from 1 in the order of acceptance
  TRequestKind Kind = TRequestKind::List;
  std::string FileName;  // the requested name as it came (code page 936 bytes); empty for the list
  uint8_t Code = 0;      // the reply code sent, 0 to 2
  uint64_t Bytes = 0;    // bytes of the reply that left, its header included
  std::chrono::microseconds Elapsed{0};
  // How long of Elapsed the reply waited for a transfer turn or for its budgets.
  std::chrono::microseconds Waited{0};
  bool Completed = true;  // false when the connection failed before the reply was whole
  // The release the reply came from: a list's, or for a file the release of the
  // list the connection received last (the current one before any).
  TRelease Release = TRelease::Current;
};

// How many characters of a request's name a connection keeps for the views;
// a longer name is cut, with an ellipsis (CutForDisplay).
inline constexpr size_t kShownNameCharacters = 256;

// One open connection, as the clients view shows it.
struct TClientView {
  uint64_t Connection = 0;
  std::string Client;
  std::chrono::system_clock::time_point ConnectedSince;
  std::optional<TRequestKind> LastRequestKind;  // none before the first request
  // A file request's name in printable UTF-8, at most kShownNameCharacters; else empty.
  std::string LastRequestName;
  std::chrono::system_clock::time_point LastRequestAt;
  uint64_t BytesSent = 0;
  // The release of the list received last; none before the first list.
  std::optional<TRelease> Release;
  bool HasCurrentList = false;  // received its release's list now published
};

// Plain numbers of the counters at one moment.
struct TActivityCounts {
  uint64_t ConnectionsAccepted = 0;
  // [TRequestKind][reply code]
  std::array<std::array<uint64_t, 3>, 2> Requests{};
  uint64_t SentBytes = 0;
  uint64_t ListBuilds = 0;
  uint64_t ListBuildFailures = 0;
  double LastBuildSeconds = 0;
  uint64_t ListEntries = 0;
  uint64_t ListBytes = 0;
  uint64_t FileBytes = 0;  // of the files the list now published holds
  // Seconds since the epoch when the list now served was published; 0 before.
  double ListPublishedAt = 0;
  // Distinct client addresses that have received the list now published.
  uint64_t ClientsWithCurrentList = 0;
  // [TRelease]: distinct client addresses that have received that release's list
  // now published, and the list replies of each release.
  std::array<uint64_t, kReleaseCount> ClientsWithNewestList{};
  std::array<uint64_t, kReleaseCount> ListReplies{};
};

class TServiceActivity;

// A published list's size: its entries, its own bytes, and its files' bytes.
struct TListFigures {
  uint64_t Entries = 0;
  uint64_t ListBytes = 0;
  uint64_t FileBytes = 0;
};

// What a connection's record shares with the activity: registered while the
// connection is open. The serving thread writes; snapshots read. A session that
// is not counted (a balancer's own health check) is served like any other but
// seen nowhere: not in the clients view, the counters, the access log or the
// holders of a list.
class TSessionActivity {
 public:
  TSessionActivity(TServiceActivity& activity, std::string client, bool counted = true);
  ~TSessionActivity();
  TSessionActivity(const TSessionActivity&) = delete;
  TSessionActivity& operator=(const TSessionActivity&) = delete;

  const uint64_t Number;
  const std::string Client;
  const bool Counted;
  const std::chrono::system_clock::time_point ConnectedSince;

  // Called on the serving thread when a request arrives; `fileName` in printable
  // UTF-8, kept cut to kShownNameCharacters.
  void NoteRequest(TRequestKind kind, std::string_view fileName);
  // Called on the serving thread when a reply has ended.
  void NoteReplyBytes(uint64_t bytes) { BytesSent.fetch_add(bytes, std::memory_order_relaxed); }
  // The release and serial of the published list this connection received last.
  void NoteListReceived(TRelease release, uint64_t serial);

  uint64_t Bytes() const { return BytesSent.load(std::memory_order_relaxed); }

 private:
  friend class TServiceActivity;

  // A request as the views show it; never changed once made, so a snapshot
  // shares it and reads it after letting go of every lock.
  struct TLastRequest {
    TRequestKind Kind = TRequestKind::List;
    std::string Name;
    std::chrono::system_clock::time_point At;
  };
  // The view without the request, and the request to complete it with. Cheap:
  // copies no request name. `newest`: the serial of each release's list now published.
  struct TViewParts {
    TClientView View;
    std::shared_ptr<const TLastRequest> Request;
  };
  TViewParts Parts(const std::array<uint64_t, kReleaseCount>& newest) const;

  TServiceActivity& Activity;
  std::atomic<uint64_t> BytesSent{0};
  std::atomic<uint64_t> ListSerial{0};  // 0: none received yet
  std::atomic<TRelease> ListRelease{TRelease::Current};
  mutable std::mutex LastRequestLock;
  std::shared_ptr<const TLastRequest> LastRequest;  // guarded by LastRequestLock; null before one
};

class TServiceActivity {
 public:
  // Called on the thread that publishes a list of `release`; `serial` identifies
  // it among that release's lists. The figures and time counted are the
  // current release's.
  void NotePublished(TRelease release, uint64_t serial, const TListFigures& figures);
  void NoteBuild(std::chrono::steady_clock::duration elapsed);
  // A build of a list to publish that failed (not one abandoned for a newer).
  void NoteBuildFailed() { ListBuildFailures.fetch_add(1, std::memory_order_relaxed); }
  // Called on the serving thread once a reply has ended, whole or not.
  void NoteReply(TSessionActivity& session, const TReplyRecord& record);
  // Called on the serving thread when `session` is sent the list of `serial`
  // of `release`.
  void NoteListSent(TSessionActivity& session, TRelease release, uint64_t serial);

  TActivityCounts Counts() const;
  // The connections open now, in the order they were accepted.
  std::vector<TClientView> Clients() const;
  // The `count` connections open now that received most bytes, most first, ties
  // in the order they were accepted. Chosen before any view is made, so a
  // server of many connections copies only those it shows.
  std::vector<TClientView> MostBytesFirst(size_t count) const;
  // The serial of the current release's list now published, and when it was published.
  uint64_t CurrentSerial() const { return NewestSerial(TRelease::Current); }
  uint64_t NewestSerial(TRelease release) const {
    return PublishedSerial[static_cast<size_t>(release)].load(std::memory_order_acquire);
  }
  std::chrono::system_clock::time_point PublishedAt() const;

  // Receives every reply's record on the serving thread, so it must be quick.
  // Set before the service starts and left alone while it runs.
  std::function<void(const TReplyRecord&)> OnReply;

 private:
  friend class TSessionActivity;
  void Register(TSessionActivity& session);
  void Unregister(TSessionActivity& session);
  using TViewParts = TSessionActivity::TViewParts;
  // The parts of each view, taken while SessionsLock is held; the views are
  // made of them, names and all, once it is no longer held.
  std::vector<TViewParts> PartsOf(std::span<const TSessionActivity* const> sessions) const;
  static std::vector<TClientView> ViewsOf(std::vector<TViewParts> parts);

  std::atomic<uint64_t> NextConnection{1};
  std::atomic<uint64_t> ConnectionsAccepted{0};
  std::array<std::array<std::atomic<uint64_t>, 3>, 2> Requests{};
  std::atomic<uint64_t> SentBytes{0};
  std::atomic<uint64_t> ListBuilds{0};
  std::atomic<uint64_t> ListBuildFailures{0};
  std::atomic<int64_t> LastBuildMicroseconds{0};
  std::atomic<uint64_t> ListEntries{0};
  std::atomic<uint64_t> ListBytes{0};
  std::atomic<uint64_t> FileBytes{0};
  std::atomic<int64_t> PublishedAtMicroseconds{0};
  std::array<std::atomic<uint64_t>, kReleaseCount> PublishedSerial{};
  std::array<std::atomic<uint64_t>, kReleaseCount> ListReplies{};

  mutable std::mutex SessionsLock;
  std::unordered_set<TSessionActivity*> Sessions;  // guarded by SessionsLock

  // The addresses that received one list of a release.
  struct THolders {
    uint64_t Serial = 0;
    std::unordered_set<std::string> Clients;
  };
  void NoteHolder(TRelease release, uint64_t serial, const std::string* client);

  mutable std::mutex HoldersLock;
  std::array<THolders, kReleaseCount> Holders;  // guarded by HoldersLock
};

}  // namespace zv

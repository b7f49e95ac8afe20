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
// RolloutLock guards the addresses that received the list now published (taken
// once per list reply). Each session's LastRequestLock guards its last request,
// taken once per request and by a snapshot; nothing else is taken under it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace zv {

enum class TRequestKind { List = 0, File = 1 };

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
  bool Completed = true;  // false when the connection failed before the reply was whole
};

// One open connection, as the clients view shows it.
struct TClientView {
  uint64_t Connection = 0;
  std::string Client;
  std::chrono::system_clock::time_point ConnectedSince;
  std::optional<TRequestKind> LastRequestKind;  // none before the first request
  std::string LastRequestName;  // a file request's name in printable UTF-8, else empty
  std::chrono::system_clock::time_point LastRequestAt;
  uint64_t BytesSent = 0;
  bool HasCurrentList = false;  // received the list now published
};

// Plain numbers of the counters at one moment.
struct TActivityCounts {
  uint64_t ConnectionsAccepted = 0;
  // [TRequestKind][reply code]
  std::array<std::array<uint64_t, 3>, 2> Requests{};
  uint64_t SentBytes = 0;
  uint64_t ListBuilds = 0;
  double LastBuildSeconds = 0;
  uint64_t ListEntries = 0;
  uint64_t ListBytes = 0;
  // Seconds since the epoch when the list now served was published; 0 before.
  double ListPublishedAt = 0;
  // Distinct client addresses that have received the list now published.
  uint64_t ClientsWithCurrentList = 0;
};

class TServiceActivity;

// What a connection's record shares with the activity: registered while the
// connection is open. The serving thread writes; snapshots read.
class TSessionActivity {
 public:
  TSessionActivity(TServiceActivity& activity, std::string client);
  ~TSessionActivity();
  TSessionActivity(const TSessionActivity&) = delete;
  TSessionActivity& operator=(const TSessionActivity&) = delete;

  const uint64_t Number;
  const std::string Client;
  const std::chrono::system_clock::time_point ConnectedSince;

  // Called on the serving thread when a request arrives; `fileName` in printable UTF-8.
  void NoteRequest(TRequestKind kind, std::string fileName);
  // Called on the serving thread when a reply has ended.
  void NoteReplyBytes(uint64_t bytes) { BytesSent.fetch_add(bytes, std::memory_order_relaxed); }
  // The serial of the published list this connection received last (0: none).
  void NoteListReceived(uint64_t serial) { ListSerial.store(serial, std::memory_order_relaxed); }

  TClientView View(uint64_t currentSerial) const;

 private:
  TServiceActivity& Activity;
  std::atomic<uint64_t> BytesSent{0};
  std::atomic<uint64_t> ListSerial{0};
  mutable std::mutex LastRequestLock;
  std::optional<TRequestKind> LastRequestKind;          // guarded by LastRequestLock
  std::string LastRequestName;                          // guarded by LastRequestLock
  std::chrono::system_clock::time_point LastRequestAt;  // guarded by LastRequestLock
};

class TServiceActivity {
 public:
  // Called on the thread that publishes a list; `serial` identifies it.
  void NotePublished(uint64_t serial, uint64_t entries, uint64_t bytes);
  void NoteBuild(std::chrono::steady_clock::duration elapsed);
  // Called on the serving thread once a reply has ended, whole or not.
  void NoteReply(TSessionActivity& session, const TReplyRecord& record);
  // Called on the serving thread when `session` is sent the list of `serial`.
  void NoteListSent(TSessionActivity& session, uint64_t serial);

  TActivityCounts Counts() const;
  // The connections open now, in the order they were accepted.
  std::vector<TClientView> Clients() const;
  // The serial of the list now published, and when it was published.
  uint64_t CurrentSerial() const { return PublishedSerial.load(std::memory_order_acquire); }
  std::chrono::system_clock::time_point PublishedAt() const;

  // Receives every reply's record on the serving thread, so it must be quick.
  // Set before the service starts and left alone while it runs.
  std::function<void(const TReplyRecord&)> OnReply;

 private:
  friend class TSessionActivity;
  void Register(TSessionActivity& session);
  void Unregister(TSessionActivity& session);

  std::atomic<uint64_t> NextConnection{1};
  std::atomic<uint64_t> ConnectionsAccepted{0};
  std::array<std::array<std::atomic<uint64_t>, 3>, 2> Requests{};
  std::atomic<uint64_t> SentBytes{0};
  std::atomic<uint64_t> ListBuilds{0};
  std::atomic<int64_t> LastBuildMicroseconds{0};
  std::atomic<uint64_t> ListEntries{0};
  std::atomic<uint64_t> ListBytes{0};
  std::atomic<int64_t> PublishedAtMicroseconds{0};
  std::atomic<uint64_t> PublishedSerial{0};

  mutable std::mutex SessionsLock;
  std::unordered_set<TSessionActivity*> Sessions;  // guarded by SessionsLock

  mutable std::mutex RolloutLock;
  uint64_t RolloutSerial = 0;                      // guarded by RolloutLock
  std::unordered_set<std::string> RolloutClients;  // guarded by RolloutLock
};

}  // namespace zv

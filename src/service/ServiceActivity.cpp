#include "service/ServiceActivity.h"

#include <algorithm>
#include <utility>

namespace zv {
namespace {

int64_t MicrosecondsSinceEpoch(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

}  // namespace

TSessionActivity::TSessionActivity(TServiceActivity& activity, std::string client)
    : Number(activity.NextConnection.fetch_add(1, std::memory_order_relaxed)),
      Client(std::move(client)),
      ConnectedSince(std::chrono::system_clock::now()),
      Activity(activity) {
  Activity.Register(*this);
}

TSessionActivity::~TSessionActivity() { Activity.Unregister(*this); }

void TSessionActivity::NoteRequest(TRequestKind kind, std::string fileName) {
  const auto now = std::chrono::system_clock::now();
  std::lock_guard guard(LastRequestLock);
  LastRequestKind = kind;
  LastRequestName = std::move(fileName);
  LastRequestAt = now;
}

TClientView TSessionActivity::View(uint64_t currentSerial) const {
  TClientView view{.Connection = Number,
                   .Client = Client,
                   .ConnectedSince = ConnectedSince,
                   .BytesSent = BytesSent.load(std::memory_order_relaxed)};
  const uint64_t received = ListSerial.load(std::memory_order_relaxed);
  view.HasCurrentList = received != 0 && received == currentSerial;
  std::lock_guard guard(LastRequestLock);
  view.LastRequestKind = LastRequestKind;
  view.LastRequestName = LastRequestName;
  view.LastRequestAt = LastRequestAt;
  return view;
}

void TServiceActivity::Register(TSessionActivity& session) {
  ConnectionsAccepted.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard guard(SessionsLock);
  Sessions.insert(&session);
}

void TServiceActivity::Unregister(TSessionActivity& session) {
  std::lock_guard guard(SessionsLock);
  Sessions.erase(&session);
}

void TServiceActivity::NotePublished(uint64_t serial, uint64_t entries, uint64_t bytes) {
  ListEntries.store(entries, std::memory_order_relaxed);
  ListBytes.store(bytes, std::memory_order_relaxed);
  PublishedAtMicroseconds.store(MicrosecondsSinceEpoch(std::chrono::system_clock::now()),
                                std::memory_order_relaxed);
  PublishedSerial.store(serial, std::memory_order_release);
  std::lock_guard guard(RolloutLock);
  // A list reply may have counted this serial already, between the exchange of
  // the list and this call: keep what it counted.
  if (serial > RolloutSerial) {
    RolloutSerial = serial;
    RolloutClients.clear();
  }
}

void TServiceActivity::NoteBuild(std::chrono::steady_clock::duration elapsed) {
  ListBuilds.fetch_add(1, std::memory_order_relaxed);
  LastBuildMicroseconds.store(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(),
      std::memory_order_relaxed);
}

void TServiceActivity::NoteListSent(TSessionActivity& session, uint64_t serial) {
  session.NoteListReceived(serial);
  std::lock_guard guard(RolloutLock);
  if (serial < RolloutSerial) return;
  if (serial > RolloutSerial) {
    RolloutSerial = serial;
    RolloutClients.clear();
  }
  RolloutClients.insert(session.Client);
}

void TServiceActivity::NoteReply(TSessionActivity& session, const TReplyRecord& record) {
  const auto kind = static_cast<size_t>(record.Kind);
  if (record.Code < 3) Requests[kind][record.Code].fetch_add(1, std::memory_order_relaxed);
  SentBytes.fetch_add(record.Bytes, std::memory_order_relaxed);
  session.NoteReplyBytes(record.Bytes);
  if (OnReply) OnReply(record);
}

TActivityCounts TServiceActivity::Counts() const {
  TActivityCounts counts;
  counts.ConnectionsAccepted = ConnectionsAccepted.load(std::memory_order_relaxed);
  for (size_t kind = 0; kind < Requests.size(); ++kind) {
    for (size_t code = 0; code < Requests[kind].size(); ++code) {
      counts.Requests[kind][code] = Requests[kind][code].load(std::memory_order_relaxed);
    }
  }
  counts.SentBytes = SentBytes.load(std::memory_order_relaxed);
  counts.ListBuilds = ListBuilds.load(std::memory_order_relaxed);
  counts.LastBuildSeconds =
      static_cast<double>(LastBuildMicroseconds.load(std::memory_order_relaxed)) / 1e6;
  counts.ListEntries = ListEntries.load(std::memory_order_relaxed);
  counts.ListBytes = ListBytes.load(std::memory_order_relaxed);
  counts.ListPublishedAt =
      static_cast<double>(PublishedAtMicroseconds.load(std::memory_order_relaxed)) / 1e6;
  std::lock_guard guard(RolloutLock);
  counts.ClientsWithCurrentList = RolloutSerial == CurrentSerial() ? RolloutClients.size() : 0;
  return counts;
}

std::vector<TClientView> TServiceActivity::Clients() const {
  const uint64_t current = CurrentSerial();
  std::vector<TClientView> views;
  {
    std::lock_guard guard(SessionsLock);
    views.reserve(Sessions.size());
    for (const TSessionActivity* session : Sessions) views.push_back(session->View(current));
  }
  std::sort(views.begin(), views.end(),
            [](const TClientView& a, const TClientView& b) { return a.Connection < b.Connection; });
  return views;
}

std::chrono::system_clock::time_point TServiceActivity::PublishedAt() const {
  return std::chrono::system_clock::time_point(
      std::chrono::microseconds(PublishedAtMicroseconds.load(std::memory_order_relaxed)));
}

}  // namespace zv

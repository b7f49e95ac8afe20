/*
 * Records what connections ask for and receive, and turns the records into counters and client
 * views. A counted session registers itself for its lifetime; the serving calls then update the
 * session and the shared totals, while NotePublished sets the serial that tells which clients hold
 * a release's newest list. Views are made in two stages: PartsOf gathers figures and shared
 * request records while the sessions are locked, and ViewsOf completes them afterwards.
 */
#include "service/ServiceActivity.h"

#include <algorithm>
#include <utility>

#include "text/DisplayText.h"

namespace zv {
namespace {

// An integer is what the atomic holds; PublishedAt turns it back into a time point and Counts into
// seconds.
int64_t MicrosecondsSinceEpoch(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

}  // namespace

std::string_view ReleaseName(TRelease release) {
  return release == TRelease::Candidate ? "candidate" : "current";
}

// A session that is not counted still takes a number, so the numbers shown can have gaps: if the
// second of three connections is not counted, the views show 1 and 3 and ConnectionsAccepted rises
// by two. Registering comes last, in the body, because a snapshot may read the session as soon as
// it is in the set.
TSessionActivity::TSessionActivity(TServiceActivity& activity, std::string client, bool counted)
    : Number(activity.NextConnection.fetch_add(1, std::memory_order_relaxed)),
      Client(std::move(client)),
      Counted(counted),
      ConnectedSince(std::chrono::system_clock::now()),
      Activity(activity) {
  if (Counted) Activity.Register(*this);
}

TSessionActivity::~TSessionActivity() {
  // Unregistering takes SessionsLock, so it waits for a snapshot that is reading this session
  // through its plain pointer. The fields are destroyed only after that, and the activity must
  // still exist.
  if (Counted) Activity.Unregister(*this);
}

void TSessionActivity::NoteRequest(TRequestKind kind, std::string_view fileName) {
  // The record is made before the lock is taken, so that a snapshot never waits for the name to be
  // cut and copied.
  auto request = std::make_shared<const TLastRequest>(
      TLastRequest{.Kind = kind,
                   .Name = CutForDisplay(fileName, kShownNameCharacters),
                   .At = std::chrono::system_clock::now()});
  std::lock_guard guard(LastRequestLock);
  LastRequest = std::move(request);
}

void TSessionActivity::NoteListReceived(TRelease release, uint64_t serial) {
  // The serial is stored last, with release ordering, so a reader that loads it with acquire
  // ordering sees at least the release stored along with it.
  ListRelease.store(release, std::memory_order_relaxed);
  ListSerial.store(serial, std::memory_order_release);
}

TSessionActivity::TViewParts TSessionActivity::Parts(
    const std::array<uint64_t, kReleaseCount>& newest) const {
  TViewParts parts{.View = {.Connection = Number,
                            .Client = Client,
                            .ConnectedSince = ConnectedSince,
                            .BytesSent = Bytes()}};
  const uint64_t received = ListSerial.load(std::memory_order_acquire);
  if (received != 0) {
    const TRelease release = ListRelease.load(std::memory_order_relaxed);
    parts.View.Release = release;
    // Serials identify lists only within one release, so the comparison uses the entry of the
    // session's own release. With newest serials 9 and 4, a candidate list of serial 4 is current,
    // but a current-release list of serial 4 is not.
    parts.View.HasCurrentList = received == newest[static_cast<size_t>(release)];
  }
  std::lock_guard guard(LastRequestLock);
  parts.Request = LastRequest;
  return parts;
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

void TServiceActivity::NotePublished(TRelease release, uint64_t serial,
                                     const TListFigures& figures) {
  if (release == TRelease::Current) {
    ListEntries.store(figures.Entries, std::memory_order_relaxed);
    ListBytes.store(figures.ListBytes, std::memory_order_relaxed);
    FileBytes.store(figures.FileBytes, std::memory_order_relaxed);
    PublishedAtMicroseconds.store(MicrosecondsSinceEpoch(std::chrono::system_clock::now()),
                                  std::memory_order_relaxed);
  }
  // Stored after the figures with release ordering, so a reader that sees this serial through
  // NewestSerial also sees figures at least as new.
  PublishedSerial[static_cast<size_t>(release)].store(serial, std::memory_order_release);
  // With no client, this only starts an empty set for the new serial, unless a list reply has
  // already started it.
  NoteHolder(release, serial, nullptr);
}

// A list reply may have counted a serial already, between the exchange of the
// list and its NotePublished: what it counted stays. A client that receives one
// release's list no longer holds the other's.
void TServiceActivity::NoteHolder(TRelease release, uint64_t serial, const std::string* client) {
  std::lock_guard guard(HoldersLock);
  // Suppose serial 5 is held by A and B. A reply of serial 6 to C empties the set and leaves C
  // alone in it; NotePublished for 6 then finds equal serials and keeps C. A late reply of serial
  // 5 to D returns early and adds nothing.
  THolders& holders = Holders[static_cast<size_t>(release)];
  // One minus the index gives the other release, which works only while there are exactly two. It
  // comes before the serial check, so even a reply of an outdated list takes the client out of the
  // other release's set.
  if (client) Holders[1 - static_cast<size_t>(release)].Clients.erase(*client);
  if (serial < holders.Serial) return;
  if (serial > holders.Serial) {
    holders.Serial = serial;
    holders.Clients.clear();
  }
  if (client) holders.Clients.insert(*client);
}

void TServiceActivity::NoteBuild(std::chrono::steady_clock::duration elapsed) {
  ListBuilds.fetch_add(1, std::memory_order_relaxed);
  LastBuildMicroseconds.store(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(),
      std::memory_order_relaxed);
}

void TServiceActivity::NoteListSent(TSessionActivity& session, TRelease release, uint64_t serial) {
  if (!session.Counted) return;
  session.NoteListReceived(release, serial);
  // Each reply is counted here, while NoteHolder keeps addresses: two connections from one address
  // add two replies but one holder.
  ListReplies[static_cast<size_t>(release)].fetch_add(1, std::memory_order_relaxed);
  NoteHolder(release, serial, &session.Client);
}

void TServiceActivity::NoteReply(TSessionActivity& session, const TReplyRecord& record) {
  if (!session.Counted) return;
  const auto kind = static_cast<size_t>(record.Kind);
  // A code above 2 has no counter, but its bytes are still added and its record still goes to
  // OnReply.
  if (record.Code < 3) Requests[kind][record.Code].fetch_add(1, std::memory_order_relaxed);
  SentBytes.fetch_add(record.Bytes, std::memory_order_relaxed);
  session.NoteReplyBytes(record.Bytes);
  if (OnReply) OnReply(record);
}

TActivityCounts TServiceActivity::Counts() const {
  // The counters are loaded one after another without a common lock, so a reply that ends
  // meanwhile may show in one figure and not yet in another.
  TActivityCounts counts;
  counts.ConnectionsAccepted = ConnectionsAccepted.load(std::memory_order_relaxed);
  for (size_t kind = 0; kind < Requests.size(); ++kind) {
    for (size_t code = 0; code < Requests[kind].size(); ++code) {
      counts.Requests[kind][code] = Requests[kind][code].load(std::memory_order_relaxed);
    }
  }
  counts.SentBytes = SentBytes.load(std::memory_order_relaxed);
  counts.ListBuilds = ListBuilds.load(std::memory_order_relaxed);
  counts.ListBuildFailures = ListBuildFailures.load(std::memory_order_relaxed);
  counts.LastBuildSeconds =
      static_cast<double>(LastBuildMicroseconds.load(std::memory_order_relaxed)) / 1e6;
  counts.ListEntries = ListEntries.load(std::memory_order_relaxed);
  counts.ListBytes = ListBytes.load(std::memory_order_relaxed);
  counts.FileBytes = FileBytes.load(std::memory_order_relaxed);
  counts.ListPublishedAt =
      static_cast<double>(PublishedAtMicroseconds.load(std::memory_order_relaxed)) / 1e6;
  for (size_t release = 0; release < kReleaseCount; ++release) {
    counts.ListReplies[release] = ListReplies[release].load(std::memory_order_relaxed);
  }
  std::lock_guard guard(HoldersLock);
  for (size_t release = 0; release < kReleaseCount; ++release) {
    const THolders& holders = Holders[release];
    // The published serial and the holders are updated separately. If serial 6 is published while
    // the set still belongs to 5, its 40 addresses hold an outdated list, and the count is 0 until
    // the set moves on.
    const bool newest = holders.Serial == NewestSerial(static_cast<TRelease>(release));
    counts.ClientsWithNewestList[release] = newest ? holders.Clients.size() : 0;
  }
  counts.ClientsWithCurrentList = counts.ClientsWithNewestList[0];
  return counts;
}

std::vector<TSessionActivity::TViewParts> TServiceActivity::PartsOf(
    std::span<const TSessionActivity* const> sessions) const {
  // Loaded once, so that every session in the snapshot is judged against the same serials. The
  // caller must hold SessionsLock, which keeps the sessions alive, and the parts come back in the
  // order of the sessions, which MostBytesFirst relies on.
  const std::array<uint64_t, kReleaseCount> newest{NewestSerial(TRelease::Current),
                                                   NewestSerial(TRelease::Candidate)};
  std::vector<TViewParts> parts;
  parts.reserve(sessions.size());
  for (const TSessionActivity* session : sessions) parts.push_back(session->Parts(newest));
  return parts;
}

std::vector<TClientView> TServiceActivity::ViewsOf(std::vector<TViewParts> parts) {
  std::vector<TClientView> views;
  views.reserve(parts.size());
  for (TViewParts& part : parts) {
    // Without a request the view keeps its defaults: no kind, an empty name.
    if (const auto& request = part.Request) {
      part.View.LastRequestKind = request->Kind;
      part.View.LastRequestName = request->Name;
      part.View.LastRequestAt = request->At;
    }
    views.push_back(std::move(part.View));
  }
  return views;
}

std::vector<TClientView> TServiceActivity::Clients() const {
  std::vector<TViewParts> parts;
  {
    std::lock_guard guard(SessionsLock);
    const std::vector<const TSessionActivity*> sessions(Sessions.begin(), Sessions.end());
    parts = PartsOf(sessions);
  }
  std::vector<TClientView> views = ViewsOf(std::move(parts));
  // The set has no order of its own; connection numbers restore the order of acceptance, and
  // sorting here keeps it outside the lock.
  std::sort(views.begin(), views.end(),
            [](const TClientView& a, const TClientView& b) { return a.Connection < b.Connection; });
  return views;
}

std::vector<TClientView> TServiceActivity::MostBytesFirst(size_t count) const {
  struct TRanked {
    uint64_t Bytes;
    const TSessionActivity* Session;
  };
  const auto more = [](const TRanked& a, const TRanked& b) {
    if (a.Bytes != b.Bytes) return a.Bytes > b.Bytes;
    return a.Session->Number < b.Session->Number;
  };
  std::vector<TViewParts> parts;
  {
    std::lock_guard guard(SessionsLock);
    std::vector<TRanked> ranked;
    ranked.reserve(Sessions.size());
    // The bytes are copied before sorting because serving threads keep adding to them, and a
    // comparison whose answers change would break the sort.
    for (const TSessionActivity* session : Sessions) ranked.push_back({session->Bytes(), session});
    const size_t kept = std::min(count, ranked.size());
    // Only the first places are put in order. With a count of 2 and totals of 10, 50 and 30, the
    // result is 50 and 30; a count beyond the open connections was cut to their number above.
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept),
                      ranked.end(), more);
    std::vector<const TSessionActivity*> chosen;
    chosen.reserve(kept);
    for (size_t i = 0; i < kept; ++i) chosen.push_back(ranked[i].Session);
    parts = PartsOf(chosen);
    // The figures the order was made of, so that the views read most first.
    for (size_t i = 0; i < kept; ++i) parts[i].View.BytesSent = ranked[i].Bytes;
  }
  return ViewsOf(std::move(parts));
}

std::chrono::system_clock::time_point TServiceActivity::PublishedAt() const {
  // Before the first publication of the current release the stored value is 0, which gives the
  // epoch itself.
  return std::chrono::system_clock::time_point(
      std::chrono::microseconds(PublishedAtMicroseconds.load(std::memory_order_relaxed)));
}

}  // namespace zv

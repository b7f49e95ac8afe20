// What the service records of its work, seen over real sockets: the counters,
// the record of every reply, whole or cut short, and the connections open now
// with whether each holds the list now published.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ServedFolder.h"
#include "protocol/UpdateProtocol.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/Wait.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using test::FileRequest;
using test::ListRequest;

// Both serve as the first index of Counts().Requests; the second index is the reply code.
constexpr size_t kList = static_cast<size_t>(TRequestKind::List);
constexpr size_t kFile = static_cast<size_t>(TRequestKind::File);
// One code byte and four length bytes precede each reply's body. Recorded byte counts include
// them, while Ask hands back the body alone, so the tests add them.
constexpr size_t kHeader = 5;

// Collects the records of the replies, which arrive on the serving threads.
class TReplyLog {
 public:
  // The tests construct the log before Start, so that not even the first reply goes unrecorded.
  explicit TReplyLog(TServiceActivity& activity) {
    activity.OnReply = [this](const TReplyRecord& record) {
      std::lock_guard guard(Lock);
      Records.push_back(record);
    };
  }
  // Returns a copy made under the lock, so a test can walk the records while serving threads
  // append more.
  std::vector<TReplyRecord> Taken() const {
    std::lock_guard guard(Lock);
    return Records;
  }
  // A client can have its reply in hand before the record of it arrives, so tests wait here before
  // they look. More records than asked for also end the wait; an exact count needs a check of its
  // own.
  bool WaitForCount(size_t count) const {
    return test::WaitFor([&] { return Taken().size() >= count; }, 15s);
  }

 private:
  mutable std::mutex Lock;
  std::vector<TReplyRecord> Records;
};

TEST(ServiceActivity, EveryReplyIsCountedAndRecorded) {
  test::TTempFolder tmp;
  tmp.Write("release/small.txt", "hello");
  // The name is UTF-8 on disk, while the request below asks for the same character in CP936.
  tmp.Write("release/\xE9\xA6\x88.bin", std::string(100'000, 'x'));  // 馈: sent with sendfile
  test::TServedFolder served;
  TReplyLog log(served.Module.Activity());
  ASSERT_EQ(served.Start(tmp / "release").Result, TStartOutcome::TResult::Started);

  test::TTestClient client(served.Port());
  const std::string list = client.Ask(ListRequest()).Body;
  ASSERT_EQ(client.Ask(FileRequest("small.txt")).Code, rspFileData);
  ASSERT_EQ(client.Ask(FileRequest("\xC0\xA1.bin")).Code, rspFileData);  // 馈 in CP936
  const std::string missing = client.Ask(FileRequest("gone.txt")).Body;
  ASSERT_TRUE(log.WaitForCount(4));

  const std::vector<TReplyRecord> records = log.Taken();
  struct TExpected {
    TRequestKind Kind;
    std::string Name;
    uint8_t Code;
    uint64_t Bytes;
  };
  // In the order asked, which one client waiting for each reply guarantees. Names are the bytes
  // the request carried, so the second file appears in CP936 and not as on disk. Bytes are header
  // plus body: small.txt gives 5 + 5 = 10, the large file 100,005.
  const std::vector<TExpected> expected{
      {TRequestKind::List, "", rspFileList, kHeader + list.size()},
      {TRequestKind::File, "small.txt", rspFileData, kHeader + 5},
      {TRequestKind::File, "\xC0\xA1.bin", rspFileData, kHeader + 100'000},
      {TRequestKind::File, "gone.txt", rspError, kHeader + missing.size()},
  };
  ASSERT_EQ(records.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].Kind, expected[i].Kind);
    EXPECT_EQ(records[i].FileName, expected[i].Name);
    EXPECT_EQ(records[i].Code, expected[i].Code);
    EXPECT_EQ(records[i].Bytes, expected[i].Bytes);
    EXPECT_TRUE(records[i].Completed);
    EXPECT_EQ(records[i].Client, "127.0.0.1");
    // All four requests went over one connection, so its number is the same in each record.
    EXPECT_EQ(records[i].Connection, records[0].Connection);
  }

  const TActivityCounts counts = served.Module.Activity().Counts();
  EXPECT_EQ(counts.ConnectionsAccepted, 1u);
  EXPECT_EQ(counts.Requests[kList][rspFileList], 1u);
  EXPECT_EQ(counts.Requests[kFile][rspFileData], 2u);
  EXPECT_EQ(counts.Requests[kFile][rspError], 1u);
  // The total takes in headers and the error reply too, whereas ListBytes below is the list's body
  // alone.
  EXPECT_EQ(counts.SentBytes,
            expected[0].Bytes + expected[1].Bytes + expected[2].Bytes + expected[3].Bytes);
  EXPECT_EQ(counts.ListEntries, 2u);
  EXPECT_EQ(counts.ListBytes, list.size());
  EXPECT_EQ(counts.ListBuilds, 1u);
  EXPECT_GT(counts.ListPublishedAt, 0);
  EXPECT_EQ(counts.ClientsWithCurrentList, 1u);
}

TEST(ServiceActivity, AReplyCutShortIsRecordedAsSuch) {
  test::TTempFolder tmp;
  // 64 MiB is far more than the socket buffers are expected to take, so the reply is still under
  // way when the client closes.
  tmp.Write("release/big.bin", std::string(size_t{64} << 20, 'b'));
  test::TServedFolder served;
  TReplyLog log(served.Module.Activity());
  ASSERT_EQ(served.Start(tmp / "release").Result, TStartOutcome::TResult::Started);
  {
    test::TTestClient client(served.Port());
    client.Send(FileRequest("big.bin"));
    // Having read the header proves that the reply began, which is what the lower bound of 5 bytes
    // below rests on.
    client.Read(kHeader);
  }  // closed with most of the file unread
  ASSERT_TRUE(log.WaitForCount(1));
  const TReplyRecord record = log.Taken().front();
  EXPECT_FALSE(record.Completed);
  EXPECT_EQ(record.Code, rspFileData);
  EXPECT_GE(record.Bytes, kHeader);
  // Only a range can be checked: the buffers accept an unpredictable amount that the client never
  // reads.
  EXPECT_LT(record.Bytes, kHeader + (size_t{64} << 20));
  EXPECT_EQ(served.Module.Activity().Counts().SentBytes, record.Bytes);
}

TEST(ServiceActivity, TheClientsViewTellsWhoHoldsTheListNowPublished) {
  test::TTempFolder tmp;
  tmp.Write("release/app.txt", "v1");
  test::TServedFolder served;
  const TServiceActivity& activity = served.Module.Activity();
  ASSERT_EQ(served.Start(tmp / "release").Result, TStartOutcome::TResult::Started);

  // Held by pointer so that it can be closed midway while the second client stays connected.
  auto first = std::make_unique<test::TTestClient>(served.Port());
  test::TTestClient second(served.Port());
  // A connect can return before the service has registered the connection, hence the wait. Neither
  // client has asked for anything yet, so the view has no request kind.
  ASSERT_TRUE(test::WaitFor([&] { return activity.Clients().size() == 2; }, 15s));
  EXPECT_FALSE(activity.Clients()[0].LastRequestKind.has_value());

  first->Ask(ListRequest());
  second.Ask(FileRequest("app.txt"));
  // Waits for both effects, since the activity may be updated only after Ask has returned.
  const auto listedOnce = [&] {
    const std::vector<TClientView> clients = activity.Clients();
    return clients.size() == 2 && clients[0].HasCurrentList && clients[1].BytesSent > 0;
  };
  ASSERT_TRUE(test::WaitFor(listedOnce, 15s));
  std::vector<TClientView> clients = activity.Clients();
  EXPECT_LT(clients[0].Connection, clients[1].Connection);
  EXPECT_EQ(clients[0].LastRequestKind, TRequestKind::List);
  EXPECT_EQ(clients[1].LastRequestKind, TRequestKind::File);
  EXPECT_EQ(clients[1].LastRequestName, "app.txt");
  EXPECT_FALSE(clients[1].HasCurrentList);
  // The header and the two bytes of "v1" make 7.
  EXPECT_EQ(clients[1].BytesSent, kHeader + 2);
  EXPECT_EQ(activity.Counts().ClientsWithCurrentList, 1u);

  // A new list, here the watch's rebuild, is one that nobody holds yet.
  tmp.Write("release/app.txt", "v2");
  // Build 1 was the start's and build 2 is the watch's. With no change pending as well, no further
  // rebuild is due that would outdate the list requested next.
  ASSERT_TRUE(test::WaitFor(
      [&] { return activity.Counts().ListBuilds == 2 && served.Module.PendingChanges() == 0; },
      15s));
  EXPECT_FALSE(activity.Clients()[0].HasCurrentList);
  EXPECT_EQ(activity.Counts().ClientsWithCurrentList, 0u);
  second.Ask(ListRequest());
  // One and not two: the first client still has the list from before the rebuild.
  ASSERT_TRUE(test::WaitFor([&] { return activity.Counts().ClientsWithCurrentList == 1; }, 15s));

  // Once the first is gone, the second moves up to index 0. ConnectionsAccepted stays at 2 because
  // it counts connections made, not those open.
  first.reset();
  ASSERT_TRUE(test::WaitFor([&] { return activity.Clients().size() == 1; }, 15s));
  EXPECT_TRUE(activity.Clients()[0].HasCurrentList);
  EXPECT_EQ(activity.Counts().ConnectionsAccepted, 2u);
}

// Connections made here, without sockets: the ones shown first are those that
// received most bytes, ties in the order they were accepted, and each keeps a
// request's name cut to what a view shows.
TEST(ServiceActivity, TheMostBytesComeFirstWithTheirNamesCut) {
  TServiceActivity activity;
  std::vector<std::unique_ptr<TSessionActivity>> sessions;
  // Sessions 0 to 4 in the order accepted, with a tie at 50 between 1 and 3.
  for (const uint64_t bytes : {5, 50, 0, 50, 7}) {
    sessions.push_back(std::make_unique<TSessionActivity>(activity, "10.0.0.1:1"));
    sessions.back()->NoteReplyBytes(bytes);
  }
  const auto numbers = [](const std::vector<TClientView>& views) {
    std::vector<uint64_t> order;
    for (const TClientView& view : views) order.push_back(view.Connection);
    return order;
  };
  // Numbers are compared as offsets from the first session's, so the test does not depend on where
  // numbering starts.
  const uint64_t first = sessions[0]->Number;
  const auto from = [first](std::vector<uint64_t> offsets) {
    for (uint64_t& offset : offsets) offset += first;
    return offsets;
  };
  // The two with 50 come first, 1 before 3, then 4 with 7 bytes. A limit above five gives
  // everyone, adding 0 with 5 bytes and 2 with none.
  EXPECT_EQ(numbers(activity.MostBytesFirst(3)), from({1, 3, 4}));
  EXPECT_EQ(numbers(activity.MostBytesFirst(100)), from({1, 3, 4, 0, 2}));
  EXPECT_TRUE(activity.MostBytesFirst(0).empty());
  EXPECT_EQ(activity.MostBytesFirst(1)[0].BytesSent, 50u);

  sessions[1]->NoteRequest(TRequestKind::File, std::string(65534, 'n'));
  sessions[3]->NoteRequest(TRequestKind::File, "app.txt");
  const std::vector<TClientView> shown = activity.MostBytesFirst(2);
  // The ellipsis takes the place of the last character shown, so the cut name is
  // kShownNameCharacters long in characters, though longer in UTF-8 bytes.
  EXPECT_EQ(shown[0].LastRequestName, std::string(kShownNameCharacters - 1, 'n') + "…");
  EXPECT_EQ(shown[1].LastRequestName, "app.txt");
  EXPECT_EQ(activity.Clients()[1].LastRequestName, shown[0].LastRequestName);
  // Session 0 has noted bytes but no request, and bytes alone set no kind.
  EXPECT_FALSE(activity.Clients()[0].LastRequestKind.has_value());
}

}  // namespace
}  // namespace zv

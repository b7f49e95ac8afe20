/*
 * Checks the rule that decides which clients get a candidate release. A hash of client address and
 * candidate version puts each client into a fixed bucket, and the client gets the candidate when
 * its bucket lies below the share in force at that time. The share comes from the settings or from
 * the latest schedule step reached, and addresses listed in First get the candidate whatever the
 * share is. No state is kept between calls, so the tests pass settings, address and time in each
 * time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "rollout/RolloutRule.h"
#include "settings/IsoTime.h"

namespace zv {
namespace {

using namespace std::chrono;

// A plain address is parsed as a prefix, and only its bytes are kept.
TAddressBytes Address(std::string_view text) { return ParseAddressPrefix(text).Bytes; }

// 10.0.0.0, 10.0.0.1, ... : neighbours, the hardest case for a weak hash.
std::vector<TAddressBytes> TenNetAddresses(int count) {
  std::vector<TAddressBytes> addresses;
  for (int i = 0; i < count; ++i) {
    // The index fills the last three octets, so 300 becomes 10.0.1.44.
    addresses.push_back(MappedAddress({10, static_cast<uint8_t>(i >> 16),
                                       static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}));
  }
  return addresses;
}

std::vector<bool> Chosen(const std::vector<TAddressBytes>& addresses,
                         const TRolloutSettings& rollout) {
  std::vector<bool> chosen;
  for (const TAddressBytes& address : addresses) {
    // The settings passed to this helper have no schedule, so the time plays no part and the epoch
    // will do. Results keep the order of the addresses, which lets callers compare two runs index
    // by index.
    chosen.push_back(GetsCandidate(rollout, address, sys_seconds()));
  }
  return chosen;
}

// Replicas built from other code must agree: these values come from an
// independent implementation of the function the header describes.
TEST(RolloutRule, BucketsAreTheDocumentedFunction) {
  struct TCase {
    const char* Address;
    const char* Version;
    uint32_t Bucket;
  };
  const TCase cases[] = {
      {.Address = "10.0.0.1", .Version = "2.1.0.0", .Bucket = 4901},
      {.Address = "10.0.0.2", .Version = "2.1.0.0", .Bucket = 4305},
      {.Address = "10.0.0.1", .Version = "2.1.0.1", .Bucket = 7088},
      {.Address = "192.168.1.20", .Version = "1.0.0.0", .Bucket = 286},
      {.Address = "::1", .Version = "2.1.0.0", .Bucket = 6296},
      {.Address = "2001:db8::7", .Version = "2.1.0.0", .Bucket = 8783},
      {.Address = "0.0.0.0", .Version = "", .Bucket = 4962},
      {.Address = "127.0.0.1", .Version = "0.0.0.0", .Bucket = 1374},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(RolloutBucket(Address(c.Address), c.Version), c.Bucket)
        << c.Address << " " << c.Version;
  }
}

TEST(RolloutRule, SharesAreMetAndOnlyGrow) {
  const std::vector<TAddressBytes> addresses = TenNetAddresses(20'000);
  TRolloutSettings rollout{.CandidatePath = "/srv/next", .CandidateVersion = "2.1.0.0"};
  for (const TAddressBytes& address : addresses) {
    // Every bucket lies below the whole share, so a full share reaches every client.
    ASSERT_LT(RolloutBucket(address, rollout.CandidateVersion), kWholeShare);
  }
  std::vector<bool> before(addresses.size(), false);
  // The shares have to rise, because each round is compared with the one before. At 500, which is
  // 5 %, about 1000 of the 20000 addresses are expected, and roughly 800 to 1200 pass.
  for (const uint32_t share : {500U, 2'500U, 5'000U}) {
    rollout.Share = share;
    const std::vector<bool> chosen = Chosen(addresses, rollout);
    const auto count = static_cast<uint32_t>(std::count(chosen.begin(), chosen.end(), true));
    // Within one point of the share: counts in basis points of the addresses.
    EXPECT_NEAR(count * kWholeShare / addresses.size(), share, 100) << share;
    for (size_t i = 0; i < addresses.size(); ++i) {
      // A client that has the candidate must keep it as the share grows, or it would be sent back
      // to the older release.
      ASSERT_TRUE(!before[i] || chosen[i]) << "address " << i << " lost the candidate at " << share;
    }
    before = chosen;
  }
}

TEST(RolloutRule, ANewCandidateVersionDrawsANewOrder) {
  const std::vector<TAddressBytes> addresses = TenNetAddresses(20'000);
  const TRolloutSettings first{
      .CandidatePath = "/srv/next", .CandidateVersion = "2.1.0.0", .Share = 5'000};
  // Only the version differs, so any change in the choice comes from it.
  TRolloutSettings second = first;
  second.CandidateVersion = "2.1.0.1";
  const std::vector<bool> a = Chosen(addresses, first);
  const std::vector<bool> b = Chosen(addresses, second);
  size_t both = 0;
  size_t inFirst = 0;
  for (size_t i = 0; i < addresses.size(); ++i) {
    // Counts the first version's clients and those chosen both times. If the version did not enter
    // the hash, the ratio would be 1 and the same clients would go first in every rollout.
    inFirst += a[i] ? 1 : 0;
    both += a[i] && b[i] ? 1 : 0;
  }
  // Independent orders share about half of the first's clients, not all of them.
  EXPECT_NEAR(static_cast<double>(both) / static_cast<double>(inFirst), 0.5, 0.05);
}

TEST(RolloutRule, TheScheduleStepsAtItsExactTimes) {
  const sys_seconds step1 = sys_days(2026y / December / 14) + 1h;
  const sys_seconds step2 = step1 + 24h;
  const TRolloutSettings rollout{
      .CandidatePath = "/srv/next",
      .CandidateVersion = "2.1.0.0",
      .Share = 100,
      .Schedule = {{.Time = step1, .Share = 500}, {.Time = step2, .Share = 2'500}}};
  struct TCase {
    sys_seconds Now;
    uint32_t Share;
    std::optional<sys_seconds> Next;
  };
  const sys_seconds farAhead = sys_days(9999y / December / 31);
  // A step counts from its exact second: at step1 - 1s the share is still 100, at step1 it is 500.
  // Next is the first step later than now, so at step1 it is already step2, and after the last
  // step there is none.
  const TCase cases[] = {
      {.Now = sys_seconds(), .Share = 100, .Next = step1},
      {.Now = step1 - 1s, .Share = 100, .Next = step1},
      {.Now = step1, .Share = 500, .Next = step2},
      {.Now = step2 - 1s, .Share = 500, .Next = step2},
      {.Now = step2, .Share = 2'500, .Next = std::nullopt},
      {.Now = step2 + 1000h, .Share = 2'500, .Next = std::nullopt},
      // Past the year 2262, where the system clock's nanoseconds end.
      {.Now = farAhead, .Share = 2'500, .Next = std::nullopt},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(ShareAt(rollout, c.Now), c.Share) << IsoTimeText(c.Now);
    EXPECT_EQ(NextStep(rollout, c.Now), c.Next) << IsoTimeText(c.Now);
  }
  TRolloutSettings late = rollout;
  // Here the far time is a step itself: it must be reported as next without taking effect early.
  late.Schedule.push_back({.Time = farAhead, .Share = kWholeShare});
  EXPECT_EQ(ShareAt(late, step2 + 1000h), 2'500u);
  EXPECT_EQ(NextStep(late, step2 + 1000h), farAhead);
}

TEST(RolloutRule, AHaltReachesNobody) {
  const sys_seconds step = sys_days(2026y / December / 14);
  // No share, no schedule and no First list: each case below changes one of these.
  const TRolloutSettings halt{.CandidatePath = "/srv/next", .CandidateVersion = "2.1.0.0"};
  EXPECT_TRUE(ReachesNobody(halt));
  // A full share reaches nobody without a candidate folder.
  EXPECT_TRUE(ReachesNobody(TRolloutSettings{.Share = kWholeShare}));
  TRolloutSettings zeroSteps = halt;
  // A schedule alone is not enough; one of its steps must have a share above 0.
  zeroSteps.Schedule = {{.Time = step, .Share = 0}};
  EXPECT_TRUE(ReachesNobody(zeroSteps));
  TRolloutSettings share = halt;
  share.Share = 1;
  EXPECT_FALSE(ReachesNobody(share));
  TRolloutSettings first = halt;
  // A single prefix in First is enough, even with the share at 0.
  first.First = ParseAddressPrefixes("10.0.0.0/8");
  EXPECT_FALSE(ReachesNobody(first));
  TRolloutSettings later = halt;
  later.Schedule = {{.Time = step, .Share = 0}, {.Time = step + 24h, .Share = 1}};
  EXPECT_FALSE(ReachesNobody(later));
}

TEST(RolloutRule, WhoGetsTheCandidate) {
  const TAddressBytes client = Address("10.0.0.1");  // bucket 4901 for 2.1.0.0
  const TAddressBytes canary = Address("10.20.0.7");
  const sys_seconds step = sys_days(2026y / December / 14);
  const TRolloutSettings base{.CandidatePath = "/srv/next",
                              .CandidateVersion = "2.1.0.0",
                              .First = ParseAddressPrefixes("10.20.0.0/16")};
  struct TCase {
    const char* Name;
    TRolloutSettings Rollout;
    TAddressBytes Client;
    // Cases that leave this out run at the epoch, long before the step.
    sys_seconds Now;
    bool Gets;
  };
  TRolloutSettings noCandidate = base;
  // Listed in First and at full share, a client still gets nothing when there is no folder to
  // serve from.
  noCandidate.CandidatePath.clear();
  noCandidate.Share = kWholeShare;
  const auto withShare = [&](uint32_t share) {
    TRolloutSettings rollout = base;
    rollout.Share = share;
    return rollout;
  };
  // The client's bucket is 4901, and a bucket must be below the share: 4901 < 4901 fails, 4901 <
  // 4902 holds. The step therefore raises the share by just the one that lets this client in, and
  // the cases one second before it and at it must differ.
  TRolloutSettings stepped = withShare(4'901);
  stepped.Schedule = {{.Time = step, .Share = 4'902}};
  const TCase cases[] = {
      {.Name = "a canary at 0 %", .Rollout = withShare(0), .Client = canary, .Gets = true},
      {.Name = "any other at 0 %", .Rollout = withShare(0), .Client = client, .Gets = false},
      {.Name = "share equal to its bucket",
       .Rollout = withShare(4'901),
       .Client = client,
       .Gets = false},
      {.Name = "share one above its bucket",
       .Rollout = withShare(4'902),
       .Client = client,
       .Gets = true},
      {.Name = "everyone at 100 %",
       .Rollout = withShare(kWholeShare),
       .Client = Address("::1"),
       .Gets = true},
      {.Name = "no candidate folder", .Rollout = noCandidate, .Client = canary, .Gets = false},
      {.Name = "before the step",
       .Rollout = stepped,
       .Client = client,
       .Now = step - 1s,
       .Gets = false},
      {.Name = "at the step", .Rollout = stepped, .Client = client, .Now = step, .Gets = true},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(GetsCandidate(c.Rollout, c.Client, c.Now), c.Gets) << c.Name;
}

}  // namespace
}  // namespace zv

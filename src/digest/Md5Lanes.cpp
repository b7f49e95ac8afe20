/*
 * Computes MD5 digests of many messages side by side, or one after another on the single-stream
 * path. A TMd5Lanes cuts the bytes given to a lane into runs of whole 64-byte blocks, and Advance
 * hands the kernel the front run of each lane that has one. Per lane the order is Begin, then Give
 * whenever the lane is hungry, with Advance between, and Digest once Finished holds. Md5Messages
 * drives that cycle and refills a lane as soon as its message is done.
 */
#include "digest/Md5Lanes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "digest/MD5.h"

namespace zv {
namespace {

// -1: no path forced; otherwise the forced TMd5Path.
std::atomic<int> ForcedPath{-1};

TMd5Path WidestPath() {
  // libgcc's check includes whether the system saves the wide registers.
  static const TMd5Path widest = __builtin_cpu_supports("avx512f") ? TMd5Path::Avx512
                                 : __builtin_cpu_supports("avx2")  ? TMd5Path::Avx2
                                                                   : TMd5Path::Single;
  return widest;
}

// Shifts fix the byte order whatever the machine's own: 0x67452301 is stored as 01 23 45 67.
void PutWord(uint8_t* to, uint32_t word) {
  for (int i = 0; i < 4; ++i) to[i] = static_cast<uint8_t>(word >> (8 * i));
}

}  // namespace

// Compares enumerators, so TMd5Path must stay ordered from narrowest to widest, and a processor
// with AVX-512F is taken to run the AVX2 path too.
bool Md5PathRuns(TMd5Path path) { return static_cast<int>(path) <= static_cast<int>(WidestPath()); }

TMd5Path ChosenMd5Path() {
  const int forced = ForcedPath.load();
  return forced < 0 ? WidestPath() : static_cast<TMd5Path>(forced);
}

void ForceMd5Path(std::optional<TMd5Path> path) {
  if (path && !Md5PathRuns(*path)) {
    throw std::invalid_argument(std::string("this processor cannot run the ") + Md5PathName(*path) +
                                " MD5 path");
  }
  ForcedPath.store(path ? static_cast<int>(*path) : -1);
}

const char* Md5PathName(TMd5Path path) {
  switch (path) {
    case TMd5Path::Single:
      return "single";
    case TMd5Path::Avx2:
      return "avx2";
    case TMd5Path::Avx512:
      return "avx512";
  }
  return "?";
}

std::string Md5Hex(const TMd5Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest.size());
  for (const uint8_t byte : digest) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0xF]);
  }
  return hex;
}

TMd5Lanes::TMd5Lanes(TMd5Path path) {
  if (path == TMd5Path::Single || !Md5PathRuns(path)) {
    throw std::invalid_argument(std::string("no MD5 lanes on the ") + Md5PathName(path) + " path");
  }
  Kernel = path == TMd5Path::Avx512 ? md5::Md5BlocksAvx512 : md5::Md5BlocksAvx2;
  LaneCount = path == TMd5Path::Avx512 ? md5::kAvx512Lanes : md5::kAvx2Lanes;
  for (size_t lane = 0; lane < LaneCount; ++lane) Begin(lane);
}

void TMd5Lanes::Begin(size_t lane) {
  Lanes[lane].Next = Lanes[lane].Count = 0;
  Lanes[lane].Length = 0;
  Lanes[lane].Ended = false;
  Lanes[lane].PendingSize = 0;
  Words.A[lane] = md5::kInitialWords[0];
  Words.B[lane] = md5::kInitialWords[1];
  Words.C[lane] = md5::kInitialWords[2];
  Words.D[lane] = md5::kInitialWords[3];
}

void TMd5Lanes::Give(size_t laneIndex, std::span<const uint8_t> bytes, bool last) {
  TLane& lane = Lanes[laneIndex];
  // Restarting the queue drops its used-up segments; on a lane that still had some waiting it
  // would lose those bytes, hence the rule that only a hungry lane is given more.
  lane.Next = lane.Count = 0;
  lane.Length += bytes.size();
  if (lane.PendingSize > 0) {
    const size_t take = std::min(md5::kBlockSize - lane.PendingSize, bytes.size());
    std::memcpy(lane.Pending.data() + lane.PendingSize, bytes.data(), take);
    lane.PendingSize += take;
    bytes = bytes.subspan(take);
    if (lane.PendingSize == md5::kBlockSize) {
      // Head takes a copy because the rest of this gift may refill Pending below while the
      // completed block still waits in the queue. With 40 bytes pending, a gift of 100 completes
      // the block with 24, queues one more in place and leaves 12 pending.
      lane.Head = lane.Pending;
      lane.PendingSize = 0;
      lane.Queue[lane.Count++] = TSegment{lane.Head.data(), 1};
    }
  }
  const size_t whole = bytes.size() / md5::kBlockSize;
  if (whole > 0) lane.Queue[lane.Count++] = TSegment{bytes.data(), whole};
  const std::span<const uint8_t> rest = bytes.subspan(whole * md5::kBlockSize);
  // Bytes left over before a full pending block exist only when `rest` is empty.
  if (!rest.empty()) std::memcpy(lane.Pending.data() + lane.PendingSize, rest.data(), rest.size());
  lane.PendingSize += rest.size();
  if (last) QueuePadding(lane);
}

// RFC 1321, 3.1 and 3.2: a one bit, zeros up to 56 bytes past a block boundary,
// then the length in bits, least significant byte first.
void TMd5Lanes::QueuePadding(TLane& lane) {
  // The 0x80 byte and the 8 length bytes must fit behind the pending ones: 55 pending bytes fill
  // one block exactly (55 + 1 + 8 = 64), while 56 need a second.
  const size_t blocks = lane.PendingSize < md5::kBlockSize - 8 ? 1 : 2;
  lane.Tail.fill(0);
  std::memcpy(lane.Tail.data(), lane.Pending.data(), lane.PendingSize);
  lane.Tail[lane.PendingSize] = 0x80;
  const uint64_t bits = lane.Length * 8;
  uint8_t* length = lane.Tail.data() + blocks * md5::kBlockSize - 8;
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
  lane.PendingSize = 0;
  lane.Ended = true;
  lane.Queue[lane.Count++] = TSegment{lane.Tail.data(), blocks};
}

TMd5Digest TMd5Lanes::Digest(size_t lane) const {
  TMd5Digest digest{};
  PutWord(digest.data(), Words.A[lane]);
  PutWord(digest.data() + 4, Words.B[lane]);
  PutWord(digest.data() + 8, Words.C[lane]);
  PutWord(digest.data() + 12, Words.D[lane]);
  return digest;
}

bool TMd5Lanes::Advance() {
  uint64_t live = 0;
  size_t blocks = std::numeric_limits<size_t>::max();
  const uint8_t* anyData = nullptr;
  for (size_t i = 0; i < LaneCount; ++i) {
    if (Hungry(i)) continue;
    const TSegment& front = Lanes[i].Queue[Lanes[i].Next];
    live |= uint64_t{1} << i;
    // The kernel runs one block count for all lanes, so the shortest front run sets it: runs of 3
    // and 10 blocks advance by 3, the second keeping 7. Any live lane's data can stand in for an
    // idle lane, as its run is at least that long.
    blocks = std::min(blocks, front.Blocks);
    anyData = front.Data;
  }
  if (live == 0) return false;
  // A lane without bytes reads another's: the kernel reads every lane, and keeps
  // only the words of live ones.
  std::array<const uint8_t*, md5::kMaxLanes> data{};
  for (size_t i = 0; i < LaneCount; ++i) {
    data[i] = Hungry(i) ? anyData : Lanes[i].Queue[Lanes[i].Next].Data;
  }
  Kernel(Words, data.data(), blocks, live);
  for (size_t i = 0; i < LaneCount; ++i) {
    if (!(live & (uint64_t{1} << i))) continue;
    TSegment& front = Lanes[i].Queue[Lanes[i].Next];
    front.Data += blocks * md5::kBlockSize;
    front.Blocks -= blocks;
    if (front.Blocks == 0) ++Lanes[i].Next;
  }
  return true;
}

namespace {

std::vector<std::string> SingleStreamDigests(std::span<const std::string_view> messages,
                                             size_t piece) {
  std::vector<std::string> digests;
  TMd5Stream md5;
  for (std::string_view message : messages) {
    // An empty message skips the loop, so the step is never 0; its digest comes from FinishHex
    // without an Update.
    for (size_t at = 0; at < message.size(); at += piece ? piece : message.size()) {
      md5.Update(message.substr(at, piece ? piece : message.size()));
    }
    digests.push_back(md5.FinishHex());
  }
  return digests;
}

}  // namespace

std::vector<std::string> Md5Messages(std::span<const std::string_view> messages, TMd5Path path,
                                     size_t piece) {
  if (path == TMd5Path::Single) return SingleStreamDigests(messages, piece);
  TMd5Lanes lanes(path);
  std::vector<std::string> digests(messages.size());
  // Per lane: the message it holds (or none) and how much of it was given.
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  std::array<size_t, md5::kMaxLanes> held{};
  std::array<size_t, md5::kMaxLanes> given{};
  held.fill(kNone);
  size_t next = 0;
  do {
    for (size_t lane = 0; lane < lanes.Width(); ++lane) {
      // Repeats until the lane has a block queued or no message is left for it. A piece too short
      // to fill a block leaves the lane hungry, so it gets the next piece at once; a finished lane
      // stores its digest and takes another message in the same pass.
      while (true) {
        if (held[lane] == kNone) {
          if (next == messages.size()) break;
          lanes.Begin(lane);
          held[lane] = next++;
          given[lane] = 0;
        }
        if (!lanes.Hungry(lane)) break;
        if (lanes.Finished(lane)) {
          digests[held[lane]] = Md5Hex(lanes.Digest(lane));
          held[lane] = kNone;
          continue;
        }
        const std::string_view message = messages[held[lane]];
        const size_t size = std::min(piece ? piece : message.size(), message.size() - given[lane]);
        // An empty message still gets one gift, of 0 bytes with `last` set, since 0 + 0 equals its
        // size; that queues the padding block its digest needs.
        lanes.Give(lane,
                   std::span(reinterpret_cast<const uint8_t*>(message.data()) + given[lane], size),
                   given[lane] + size == message.size());
        given[lane] += size;
      }
    }
  } while (lanes.Advance());
  return digests;
}

}  // namespace zv

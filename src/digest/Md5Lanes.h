#pragma once

// Many MD5 digests (RFC 1321) advanced together, one message per lane of one
// core's vector unit: 32 lanes with AVX-512F, 24 with AVX2. One message is a chain
// that cannot be split, but a release holds thousands of files, and the lanes of
// one instruction cost what one chain costs.
//
// The path is picked at run time from what the processor reports; OpenSSL's
// single-stream MD5 is the path everywhere else.
//
// A TMd5Lanes belongs to one thread; no lock. The path functions are thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "digest/Md5Kernels.h"

namespace zv {

enum class TMd5Path {
  Single,  // OpenSSL, one message at a time
  Avx2,    // 24 lanes: three groups of 8
  Avx512,  // 32 lanes: two groups of 16
};

// Whether this processor runs `path`; Single always runs.
bool Md5PathRuns(TMd5Path path);
// The widest path this processor runs, or the one a test forced.
TMd5Path ChosenMd5Path();
// Test and benchmark seam: ChosenMd5Path gives `path` until this is called with
// nullopt. Raises std::invalid_argument for a path this processor cannot run.
void ForceMd5Path(std::optional<TMd5Path> path);
const char* Md5PathName(TMd5Path path);  // "single", "avx2", "avx512"

using TMd5Digest = std::array<uint8_t, 16>;
// 32 lower-case hexadecimal digits, as the file list spells a digest.
std::string Md5Hex(const TMd5Digest& digest);

class TMd5Lanes {
 public:
  // `path` is Avx2 or Avx512 and runs here; raises std::invalid_argument otherwise.
  explicit TMd5Lanes(TMd5Path path);

  size_t Width() const { return LaneCount; }

  // Starts a new message in `lane`, dropping whatever it held.
  void Begin(size_t lane);
  // Queues the next bytes of the lane's message; `last` ends the message. The
  // bytes stay valid and unchanged until the lane is hungry again. Only a hungry
  // lane whose message has not ended may be given bytes.
  void Give(size_t lane, std::span<const uint8_t> bytes, bool last);
  // Nothing queued: the lane waits for bytes, or its message is finished.
  bool Hungry(size_t lane) const { return Lanes[lane].Next == Lanes[lane].Count; }
  // The message has ended and all of it is hashed: Digest may be read.
  bool Finished(size_t lane) const { return Lanes[lane].Ended && Hungry(lane); }
  TMd5Digest Digest(size_t lane) const;

  // Hashes until at least one lane that had bytes queued has used them up.
  // False when no lane had any.
  bool Advance();

 private:
  // A run of whole blocks queued for a lane.
  struct TSegment {
    const uint8_t* Data = nullptr;
    size_t Blocks = 0;
  };
  struct TLane {
    // At most: a block completed from the bytes of earlier gifts, the whole blocks
    // of this gift, and the padded end of the message.
    std::array<TSegment, 3> Queue;
    size_t Next = 0;
    size_t Count = 0;
    uint64_t Length = 0;  // bytes of the message given so far
    bool Ended = false;
    size_t PendingSize = 0;  // bytes of the message not yet in a whole block
    std::array<uint8_t, md5::kBlockSize> Pending{};
    std::array<uint8_t, md5::kBlockSize> Head{};
    std::array<uint8_t, 2 * md5::kBlockSize> Tail{};
  };

  void QueuePadding(TLane& lane);

  md5::TKernel Kernel;
  size_t LaneCount;
  md5::TLaneWords Words{};
  std::array<TLane, md5::kMaxLanes> Lanes;
};

// The digest of each message, in order, on `path`; each message is given to its
// lane in pieces of `piece` bytes (0: whole). What the tests and the fuzz target
// hold against OpenSSL.
std::vector<std::string> Md5Messages(std::span<const std::string_view> messages, TMd5Path path,
                                     size_t piece = 0);

}  // namespace zv

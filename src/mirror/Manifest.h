#pragma once

// The manifest: the state of a head office as its branches follow it. A serial
// that grows with every change; the current release and, during a rollout, the
// candidate, each with its file list exactly as clients get it and the size, MD5
// and SHA-256 of every file the list names; the rollout in force; the time it
// was made. ManifestText.h writes and reads it; SignedManifest.h signs it.
//
// Plain values: copy them to hand them over; thread-safe as any value is.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zv {

// Every bound of the manifest. A manifest past one is refused whole, by the
// writer as by the parser: a branch never reserves more than these for one.
inline constexpr size_t kMaxManifestBytes = size_t{256} << 20;  // the whole text
inline constexpr size_t kMaxManifestLine = 8192;                // a line, its LF included
inline constexpr size_t kMaxListTextBytes = size_t{64} << 20;   // one release's list text
inline constexpr size_t kMaxManifestEntries = 500'000;          // files of one release
inline constexpr uint64_t kMaxEntrySize = uint64_t{1} << 40;    // one file: 1 TiB
inline constexpr size_t kMaxVersionBytes = 256;
inline constexpr size_t kMaxRolloutFirst = 1024;  // prefixes
inline constexpr size_t kMaxPrefixBytes = 64;     // one prefix's text
inline constexpr size_t kMaxRolloutSteps = 1024;
// 100 % in basis points, as the rollout counts shares.
inline constexpr uint32_t kManifestWholeShare = 10'000;

// Refusal of a manifest (or of a value that cannot be written as one), saying
// what is wrong and, for a text, on which line: "line 7: entry: size is not a
// number".
class TManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One file a list names, with the digests a branch checks it against.
struct TManifestEntry {
  std::string Name;    // the path exactly as the list spells it (CP936, "\" between levels)
  uint64_t Size = 0;   // the whole size; the list holds only its low 32 bits
  std::string Md5;     // 32 lower-case hexadecimal digits, as the list gives it
  std::string Sha256;  // 64 lower-case hexadecimal digits: the content's name
  friend bool operator==(const TManifestEntry&, const TManifestEntry&) = default;
};

struct TManifestRelease {
  std::string Version;  // UTF-8, as the list's header gives it in CP936
  int32_t UpgradeType = 0;
  std::string ListText;  // exactly the bytes clients get: CP936, CR LF after every line
  // One per line of ListText that has a digest, in the list's order.
  std::vector<TManifestEntry> Entries;
  friend bool operator==(const TManifestRelease&, const TManifestRelease&) = default;
};

// From Time on, the share is Share.
struct TManifestStep {
  std::chrono::sys_seconds Time{};
  uint32_t Share = 0;  // basis points
  friend bool operator==(const TManifestStep&, const TManifestStep&) = default;
};

// The rollout as the head office decided it; every server applies it by the same
// rule (src/rollout), so a client gets the same answer everywhere.
struct TManifestRollout {
  uint32_t Share = 0;                // basis points before the first step
  std::vector<std::string> First;    // address prefixes as RolloutFirst spells them
  std::vector<TManifestStep> Steps;  // strictly increasing in time
  friend bool operator==(const TManifestRollout&, const TManifestRollout&) = default;
};

struct TManifest {
  uint64_t Serial = 0;
  std::chrono::sys_seconds Made{};  // when the head office made it, to the second
  TManifestRelease Release;
  std::optional<TManifestRelease> Candidate;
  TManifestRollout Rollout;
  friend bool operator==(const TManifest&, const TManifest&) = default;
};

}  // namespace zv

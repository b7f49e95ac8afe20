/*
 * Writes a manifest as text and parses it back, with a Write and a Read function for each part
 * that must name the same lines in the same order. The writer checks the value before its first
 * line; the parser reads to the end and checks last, when all parts are there to compare. The
 * candidate and the rollout's prefixes and steps may be absent, so the reader peeks at the next
 * keyword to find out. Any failure leaves as an exception, never as a partial result.
 */
#include "mirror/ManifestText.h"

#include <algorithm>

#include "mirror/ManifestCheck.h"
#include "mirror/ManifestFields.h"
#include "mirror/ManifestLines.h"

namespace zv {
namespace {

// The shortest entry line: "entry", a size, both digests, a name of one byte.
constexpr size_t kShortestEntryLine = 6 + 2 + 33 + 65 + 2;

// "SIZE MD5 SHA256 NAME".
void WriteEntry(TManifestLineWriter& out, const TManifestEntry& entry) {
  // The name goes last because it may hold blanks itself; the fields before it cannot.
  out.Line("entry",
           DecimalText(entry.Size) + ' ' + entry.Md5 + ' ' + entry.Sha256 + ' ' + entry.Name);
}

// Only the size varies in width, so one search for a blank finds its end. In the rest the MD5
// takes 0 to 31, the SHA-256 33 to 96 and the name everything from 98 on, blanks included.
TManifestEntry ReadEntry(TManifestLineReader& in) {
  const std::string_view value = in.Value("entry");
  const size_t sizeEnd = value.find(' ');
  if (sizeEnd == std::string_view::npos) in.Fail("entry: expected SIZE MD5 SHA256 NAME");
  const std::optional<uint64_t> size = ReadDecimal(value.substr(0, sizeEnd));
  if (!size) in.Fail("entry: the size is not a number");
  const std::string_view rest = value.substr(sizeEnd + 1);
  // 32 digits, a blank, 64 digits, a blank, at least one byte of the name.
  if (rest.size() < 32 + 1 + 64 + 2 || rest[32] != ' ' || rest[32 + 1 + 64] != ' ') {
    in.Fail("entry: expected SIZE MD5 SHA256 NAME");
  }
  // The initialisers follow the order of the struct's members, name first, not that of the line.
  TManifestEntry entry{std::string(rest.substr(32 + 1 + 64 + 1)), *size,
                       std::string(rest.substr(0, 32)), std::string(rest.substr(33, 64))};
  if (!IsLowerHex(entry.Md5, 32)) in.Fail("entry: the MD5 is not 32 lower-case hex digits");
  if (!IsLowerHex(entry.Sha256, 64)) in.Fail("entry: the SHA-256 is not 64 lower-case hex digits");
  return entry;
}

// A count on the line `keyword`, refused past `limit`.
size_t ReadCount(TManifestLineReader& in, std::string_view keyword, size_t limit) {
  const std::optional<uint64_t> count = ReadDecimal(in.Value(keyword));
  if (!count) in.Fail(std::string(keyword) + ": not a number");
  // Tested before the cast and before any caller uses the count to cut a block or to loop.
  if (*count > limit)
    in.Fail(std::string(keyword) + ": past the bound of " + std::to_string(limit));
  return static_cast<size_t>(*count);
}

void WriteRelease(TManifestLineWriter& out, std::string_view part,
                  const TManifestRelease& release) {
  out.Bare(part);
  out.Line("version", release.Version);
  out.Line("upgrade-type", SignedText(release.UpgradeType));
  // The list has line ends of its own, so its length in bytes goes ahead and the reader takes it
  // by count, not line by line.
  out.Line("list", DecimalText(release.ListText.size()));
  out.Block(release.ListText);
  out.Line("entries", DecimalText(release.Entries.size()));
  for (const TManifestEntry& entry : release.Entries) WriteEntry(out, entry);
}

TManifestRelease ReadRelease(TManifestLineReader& in, std::string_view part) {
  in.Bare(part);
  TManifestRelease release;
  release.Version = in.Value("version");
  const std::optional<int32_t> upgradeType = ReadSigned(in.Value("upgrade-type"));
  if (!upgradeType) in.Fail("upgrade-type: not a 32-bit number");
  release.UpgradeType = *upgradeType;
  // ReadCount takes the "list" line first, so the block starts right after it.
  release.ListText = in.Block(ReadCount(in, "list", kMaxListTextBytes));
  // The count is only a claim until the lines are read: with 1,080 bytes left, a count of 500,000
  // reserves room for 1,080 / 108 = 10 entries, and the loop then fails at the first line that is
  // not an entry.
  const size_t entries = ReadCount(in, "entries", kMaxManifestEntries);
  // Reserved for no more entries than the bytes left can hold.
  release.Entries.reserve(std::min(entries, in.Left() / kShortestEntryLine));
  for (size_t i = 0; i < entries; ++i) release.Entries.push_back(ReadEntry(in));
  return release;
}

// "TIME SHARE".
void WriteStep(TManifestLineWriter& out, const TManifestStep& step) {
  out.Line("step", UtcTimeText(step.Time) + ' ' + DecimalText(step.Share));
}

TManifestStep ReadStep(TManifestLineReader& in) {
  const std::string_view value = in.Value("step");
  const size_t blank = value.find(' ');
  const std::optional<std::chrono::sys_seconds> time = ReadUtcTime(value.substr(0, blank));
  // Without a blank, the time was read from the whole value and may even be valid. The npos test
  // must therefore stand before blank + 1, which would wrap to 0 and read the time as the share.
  if (!time || blank == std::string_view::npos) in.Fail("step: expected TIME SHARE");
  const std::optional<uint64_t> share = ReadDecimal(value.substr(blank + 1));
  if (!share || *share > kManifestWholeShare) in.Fail("step: the share is not 0 to 10000");
  return {*time, static_cast<uint32_t>(*share)};
}

void WriteRollout(TManifestLineWriter& out, const TManifestRollout& rollout) {
  out.Line("rollout", DecimalText(rollout.Share));
  for (const std::string& prefix : rollout.First) out.Line("first", prefix);
  for (const TManifestStep& step : rollout.Steps) WriteStep(out, step);
}

TManifestRollout ReadRollout(TManifestLineReader& in) {
  TManifestRollout rollout;
  const std::optional<uint64_t> share = ReadDecimal(in.Value("rollout"));
  if (!share || *share > kManifestWholeShare) in.Fail("rollout: the share is not 0 to 10000");
  rollout.Share = static_cast<uint32_t>(*share);
  // All prefixes come before all steps: a "first" line after a "step" is left unread here and
  // refused where "end" is expected.
  while (in.Next("first")) {
    if (rollout.First.size() == kMaxRolloutFirst) in.Fail("first: too many prefixes");
    rollout.First.emplace_back(in.Value("first"));
  }
  while (in.Next("step")) {
    // Tested before the step is read, so the list never grows past the bound.
    if (rollout.Steps.size() == kMaxRolloutSteps) in.Fail("step: too many steps");
    rollout.Steps.push_back(ReadStep(in));
  }
  return rollout;
}

// Called before any other line is read, so a text in another format version is refused for that
// reason and not for some field that looks wrong.
void ReadFormat(TManifestLineReader& in) {
  if (in.Value(kManifestFormat) != kManifestFormatVersion) {
    in.Fail("a version of the format this server does not read");
  }
}

}  // namespace

std::string WriteManifest(const TManifest& manifest) {
  // Comes first because names, versions and prefixes are written as they are: a line break in one
  // of them would start a new line in the text.
  CheckManifest(manifest);
  TManifestLineWriter out;
  out.Line(kManifestFormat, kManifestFormatVersion);
  out.Line("serial", DecimalText(manifest.Serial));
  // CheckManifest does not look at the year of a time; UtcTimeText refuses one it cannot spell,
  // here and for each step.
  out.Line("made", UtcTimeText(manifest.Made));
  WriteRelease(out, "release", manifest.Release);
  if (manifest.Candidate) WriteRelease(out, "candidate", *manifest.Candidate);
  WriteRollout(out, manifest.Rollout);
  out.Bare("end");
  return out.Finish();
}

TManifest ParseManifest(std::string_view text) {
  TManifestLineReader in(text);
  ReadFormat(in);
  TManifest manifest;
  const std::optional<uint64_t> serial = ReadDecimal(in.Value("serial"));
  if (!serial) in.Fail("serial: not a 64-bit number");
  manifest.Serial = *serial;
  const std::optional<std::chrono::sys_seconds> made = ReadUtcTime(in.Value("made"));
  if (!made) in.Fail("made: not a time such as 2026-12-14T01:00:00Z");
  manifest.Made = *made;
  manifest.Release = ReadRelease(in, "release");
  // Without this line the candidate stays empty, and the next line must be the rollout's.
  if (in.Next("candidate")) manifest.Candidate = ReadRelease(in, "candidate");
  manifest.Rollout = ReadRollout(in);
  in.Bare("end");
  in.End();
  // So far each field was judged by itself; this compares them, for example an entry's MD5 with
  // the list's. A refusal from here names the part and the entry, not a line.
  CheckManifest(manifest);
  return manifest;
}

}  // namespace zv

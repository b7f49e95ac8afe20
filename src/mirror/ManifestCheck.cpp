/*
 * Throws TManifestError at the first broken rule, so a plain return of CheckManifest means that
 * all of them hold. Each release's list text is parsed anew, and its lines are walked in step with
 * the entries, which must match one by one. The name of the part is handed down and put before
 * each reason, so the message tells the release from the candidate. Nothing is changed or kept
 * between calls.
 */
#include "mirror/ManifestCheck.h"

#include <string>
#include <string_view>

#include "mirror/ContentName.h"
#include "mirror/ManifestFields.h"
#include "protocol/FileListText.h"
#include "protocol/ProtocolError.h"
#include "text/CodePage.h"

namespace zv {
namespace {

[[noreturn]] void Refuse(std::string_view part, std::string_view reason) {
  throw TManifestError(std::string(part) + ": " + std::string(reason));
}

// Text that one line of the manifest can hold as it is: no control character.
bool IsLineText(std::string_view text) {
  for (const char c : text) {
    // Without the cast, a signed char makes bytes from 0x80 on negative, thus below 0x20, and
    // non-ASCII UTF-8 would be refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The bound comes before the parse, so an oversized list is never parsed. A TProtocolError is
// turned into a TManifestError, so that callers meet a malformed list as one more refusal of the
// manifest.
TFileList ParsedList(std::string_view part, const TManifestRelease& release) {
  if (release.ListText.size() > kMaxListTextBytes) Refuse(part, "list text too long");
  try {
    return ParseFileList(release.ListText);
  } catch (const TProtocolError& error) {
    Refuse(part, std::string("list: ") + error.what());
  }
}

void CheckEntry(const std::string& where, const TManifestEntry& entry, const TListEntry& line) {
  if (entry.Name != line.NameCp936) Refuse(where, "name differs from the list's");
  // The list splits at CR LF only; a lone CR or LF would end the manifest's line.
  if (entry.Name.find_first_of("\r\n") != std::string::npos)
    Refuse(where, "name holds a line break");
  if (entry.Size > kMaxEntrySize) Refuse(where, "size past 1 TiB");
  // The list holds the size's low 32 bits, negative from 2 GiB on.
  if (static_cast<int32_t>(static_cast<uint32_t>(entry.Size)) != line.Size) {
    Refuse(where, "size differs from the list's");
  }
  // Equality alone would take any digest the list carries; ReadEntry finds the fields by position
  // and needs exactly 32 digits.
  if (!IsLowerHex(entry.Md5, 32) || entry.Md5 != line.Digest) {
    Refuse(where, "MD5 differs from the list's");
  }
  if (!IsContentName(entry.Sha256)) Refuse(where, "SHA-256 is not 64 lower-case hex digits");
}

void CheckRelease(std::string_view part, const TManifestRelease& release) {
  if (release.Version.size() > kMaxVersionBytes) Refuse(part, "version too long");
  if (!IsValidUtf8(release.Version) || !IsLineText(release.Version)) {
    Refuse(part, "version is not printable UTF-8");
  }
  if (release.Entries.size() > kMaxManifestEntries) Refuse(part, "too many entries");
  const TFileList list = ParsedList(part, release);
  if (list.UpgradeType != release.UpgradeType || list.AppVersion != release.Version) {
    Refuse(part, "the list's header names another version or upgrade type");
  }
  size_t next = 0;
  for (const TListEntry& line : list.Entries) {
    if (line.Digest.empty()) continue;
    const std::string where = std::string(part) + ": entry " + std::to_string(next + 1);
    // Must come before Entries[next++], which would otherwise read past the end.
    if (next == release.Entries.size()) Refuse(where, "missing for a file of the list");
    CheckEntry(where, release.Entries[next++], line);
  }
  if (next != release.Entries.size()) Refuse(part, "more entries than files in the list");
}

// Looks at length and characters only. None of those allowed is a blank or a line break, so a
// prefix fits on its "first" line.
bool IsPrefixText(std::string_view text) {
  if (text.empty() || text.size() > kMaxPrefixBytes) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '.' && c != ':' && c != '/') return false;
  }
  return true;
}

void CheckRollout(const TManifestRollout& rollout) {
  if (rollout.Share > kManifestWholeShare) Refuse("rollout", "share past 100 %");
  if (rollout.First.size() > kMaxRolloutFirst) Refuse("rollout", "too many first prefixes");
  for (const std::string& prefix : rollout.First) {
    if (!IsPrefixText(prefix)) Refuse("rollout", "a first prefix that is not an address prefix");
  }
  if (rollout.Steps.size() > kMaxRolloutSteps) Refuse("rollout", "too many steps");
  for (size_t i = 0; i < rollout.Steps.size(); ++i) {
    const std::string where = "rollout: step " + std::to_string(i + 1);
    if (rollout.Steps[i].Share > kManifestWholeShare) Refuse(where, "share past 100 %");
    // Equal times are refused too, as they would leave two shares for one moment.
    if (i > 0 && rollout.Steps[i].Time <= rollout.Steps[i - 1].Time) {
      Refuse(where, "not after the step before it");
    }
  }
}

}  // namespace

void CheckManifest(const TManifest& manifest) {
  CheckRelease("release", manifest.Release);
  if (manifest.Candidate) CheckRelease("candidate", *manifest.Candidate);
  CheckRollout(manifest.Rollout);
}

}  // namespace zv

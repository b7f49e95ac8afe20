/*
 * Runs manifests through WriteManifest and ParseManifest and expects one text for one value, in
 * both directions. Apart from the documented example, each test starts from SampleManifest: some
 * write it out and alter the text before parsing, others alter the value before writing. Refusals
 * are told apart by their message, which RefusalOf turns into a string, so the wording and line
 * numbers of the parser's errors are part of what is checked.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ManifestFixture.h"
#include "mirror/ManifestText.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using test::ReleaseOf;
using test::SampleManifest;

// The message of the refusal of `text`, or "" when it was read.
std::string RefusalOf(std::string_view text) {
  // Only TManifestError counts as a refusal; another exception type leaves this function and fails
  // the test.
  try {
    ParseManifest(text);
  } catch (const TManifestError& error) {
    return error.what();
  }
  return "";
}

// `text` with its first `from` replaced by `to`.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  // A fixture that no longer holds `from` fails here by name, instead of handing back an unaltered
  // text whose acceptance would look like a fault of the parser.
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The format as docs/mirror-format.md shows it, byte for byte.
TEST(ManifestText, IsWrittenAsDocumented) {
  TManifest manifest;
  manifest.Serial = 7;
  manifest.Made = std::chrono::sys_days(std::chrono::year(2026) / 12 / 14);
  manifest.Release = ReleaseOf("2.1.0.0", 1, {{"abc.txt", "abc"}});
  manifest.Rollout = {0, {"10.1.0.0/16"}, {{manifest.Made + std::chrono::hours(9), 2500}}};
  // The list's size counts its CR LF ends: 11 bytes for the header, 11 for the folder line and 47
  // for the file make 69. The LF after the block is the manifest's own and is not counted, which
  // is why an empty line seems to follow the list.
  EXPECT_EQ(WriteManifest(manifest),
            "zelvane-manifest 1\n"
            "serial 7\n"
            "made 2026-12-14T00:00:00Z\n"
            "release\n"
            "version 2.1.0.0\n"
            "upgrade-type 1\n"
            "list 69\n"
            "1,2.1.0.0\r\n"
            "app|0||16\r\n"
            "abc.txt|3|900150983cd24fb0d6963f7d28e17f72|32\r\n"
            "\n"
            "entries 1\n"
            "entry 3 900150983cd24fb0d6963f7d28e17f72 "
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad abc.txt\n"
            "rollout 0\n"
            "first 10.1.0.0/16\n"
            "step 2026-12-14T09:00:00Z 2500\n"
            "end\n");
}

TEST(ManifestText, ReadsBackToTheSameValueAndTheSameBytes) {
  // The second manifest leaves out what may be absent: no candidate, and a rollout with its
  // default share and no prefixes or steps.
  TManifest withoutCandidate = SampleManifest();
  withoutCandidate.Candidate.reset();
  withoutCandidate.Rollout = {};
  for (const TManifest& manifest : {SampleManifest(), withoutCandidate}) {
    const std::string text = WriteManifest(manifest);
    const TManifest read = ParseManifest(text);
    EXPECT_EQ(read, manifest);
    EXPECT_EQ(WriteManifest(read), text);
  }
}

// A text cut anywhere, at a line end included, is never taken for a manifest.
TEST(ManifestText, EveryTruncatedTextIsRefused) {
  const std::string text = WriteManifest(SampleManifest());
  // The loop stops short of the full size, as the whole text is the one that must be read; size 0
  // tries the empty text.
  for (size_t size = 0; size < text.size(); ++size) {
    EXPECT_NE(RefusalOf(text.substr(0, size)), "") << size;
  }
}

// Another spelling of a value, a field out of place, a bound passed or a rule of
// the value broken: each refused, saying what.
TEST(ManifestText, RefusesEveryOtherSpelling) {
  const std::string text = WriteManifest(SampleManifest());
  // The MD5 ties a replacement to the first entry of the release, so a case changes just the field
  // it means to.
  const std::string md5 = SampleManifest().Release.Entries[0].Md5;
  const size_t listBytes = SampleManifest().Release.ListText.size();
  const std::string list = "list " + std::to_string(listBytes) + "\n";
  // Only the first match of From is replaced, and that is the release's where the candidate has a
  // line spelled alike. Reason need only be a part of the message.
  struct TCase {
    std::string From, To, Reason;
  } const cases[] = {
      {"zelvane-manifest 1", "zelvane-manifest 2", "line 1: a version of the format"},
      {"zelvane-manifest 1\n", "", "line 1: expected \"zelvane-manifest …\""},
      {"serial 42", "serial 042", "line 2: serial: not a 64-bit number"},
      {"serial 42", "serial  42", "line 2: serial"},
      {"serial 42", "serial 42 ", "line 2: serial"},
      {"serial 42\n", "serial 42\r\n", "line 2: serial"},
      {"serial 42\n", "", "line 2: expected \"serial …\""},
      {"made 2026-12-14T01:02:03Z", "made 2026-12-14T09:02:03+08:00", "line 3: made"},
      {"release\n", "release \n", "line 4: expected \"release\""},
      {"upgrade-type 1", "upgrade-type +1", "line 6: upgrade-type"},
      {list, "list " + std::to_string(listBytes + 1) + "\n", "line 8: the block of"},
      // The list's last LF then ends the block, and the manifest's LF stands alone.
      {list, "list " + std::to_string(listBytes - 1) + "\n", "line 12: expected \"entries …\""},
      {"entries 2", "entries 3", "expected \"entry …\""},
      {"entries 2", "entries 500001", "entries: past the bound of 500000"},
      {list, "list 67108865\n", "line 7: list: past the bound of 67108864"},
      {"entry 12 " + md5, "entry 12  " + md5, "entry: expected SIZE MD5 SHA256 NAME"},
      {"entry 12 " + md5, "entry 012 " + md5, "entry: the size is not a number"},
      {"entry 12 " + md5, "entry 12 " + md5.substr(0, 31) + "A", "entry: the MD5"},
      {"entry 12 " + md5, "entry 13 " + md5, "release: entry 1: size differs from the list's"},
      {"entry 12 " + md5, "entry 1099511627788 " + md5, "release: entry 1: size past 1 TiB"},
      {"entry 12 " + md5, "entry 12 " + std::string(32, '0'), "release: entry 1: MD5 differs"},
      {"version 2.1.0.0", "version 2.1.0.1", "release: the list's header names another version"},
      {"version 2.1.0.0", "version " + std::string(9000, '9'), "longer than 8192 bytes"},
      {"rollout 500", "rollout 10001", "rollout: the share is not 0 to 10000"},
      {"first 10.1.0.0/16", "first 10.1.0.0/16 x", "rollout: a first prefix that is not"},
      {"step 2026-12-15T01:00:00Z", "step 2026-12-17T01:00:00Z", "step 2: not after"},
      {"step 2026-12-15T01:00:00Z 2500", "step 2026-12-15T01:00:00Z", "step: expected TIME SHARE"},
      {"end\n", "end\nend\n", "bytes after the \"end\" line"},
      {"end\n", "end", "the text ends inside the line"},
  };
  // A text wrongly accepted gives an empty refusal, which holds no Reason, so it fails here as
  // well.
  for (const TCase& c : cases) {
    const std::string refusal = RefusalOf(Replaced(text, c.From, c.To));
    EXPECT_NE(refusal.find(c.Reason), std::string::npos)
        << "from \"" << c.From.substr(0, 40) << "\": " << refusal;
  }
}

TEST(ManifestText, EntriesAreTheFilesOfTheListInItsOrder) {
  TManifest manifest = SampleManifest();
  const std::string text = WriteManifest(manifest);
  // The first "entry " is found, then the end of its line, so begin is the start of the second
  // entry. "entries 2" does not match, as it lacks the "y".
  const size_t begin = text.find('\n', text.find("entry ")) + 1;
  // The + 1 takes in the line's LF, so the line can be removed or inserted whole without leaving a
  // blank line.
  const std::string line = text.substr(begin, text.find('\n', begin) - begin + 1);
  // The second entry left out, or put before the first.
  std::string missing = Replaced(Replaced(text, line, ""), "entries 2", "entries 1");
  // The count was lowered to 1 along with the line, so the text is well formed and only the
  // comparison with the list can find the gap.
  EXPECT_NE(RefusalOf(missing).find("release: entry 2: missing for a file of the list"),
            std::string::npos)
      << RefusalOf(missing);
  std::string swapped = Replaced(text, line, "");
  // With its line already taken out, the first "entry " is now the other file's, and the line goes
  // in before it. The count of 2 still holds.
  swapped.insert(swapped.find("entry "), line);
  EXPECT_NE(RefusalOf(swapped).find("release: entry 1: name differs"), std::string::npos)
      << RefusalOf(swapped);
}

// The writer keeps the rules the parser keeps: it never writes a text that would
// be refused.
TEST(ManifestText, WriterRefusesValuesNoTextCanHold) {
  // Each function spoils one thing and leaves the rest as it was. Some values are good alone but
  // disagree with another part: UpgradeType 2 stands against a list header written for 1, and the
  // repeated first step is not later than the step before it.
  const std::function<void(TManifest&)> breaks[] = {
      [](TManifest& m) { m.Release.Version = "2.1\n"; },
      [](TManifest& m) { m.Release.UpgradeType = 2; },
      [](TManifest& m) { m.Release.Entries.pop_back(); },
      [](TManifest& m) { m.Release.Entries.push_back(m.Release.Entries.back()); },
      [](TManifest& m) { m.Candidate->Entries[0].Sha256[0] = 'A'; },
      [](TManifest& m) { m.Candidate->ListText += "x"; },
      [](TManifest& m) { m.Rollout.Share = 10'001; },
      [](TManifest& m) { m.Rollout.First.push_back("10.0.0.0/8 "); },
      [](TManifest& m) { m.Rollout.First.push_back(""); },
      [](TManifest& m) { m.Rollout.Steps.push_back(m.Rollout.Steps.front()); },
      [](TManifest& m) {
        // One second after the last step keeps the times in order, so the share past 10000 is the
        // only thing wrong.
        m.Rollout.Steps.push_back({m.Rollout.Steps.back().Time + 1s, 10'001});
      },
      [](TManifest& m) { m.Made = std::chrono::sys_days(std::chrono::year(10'000) / 1 / 1); },
      [](TManifest& m) {
        // ReleaseOf keeps list and entry in agreement, so what is wrong is the length: a name of
        // 9000 bytes cannot fit a line bounded at 8192.
        m.Release = ReleaseOf("1", 0, {{std::string(9000, 'n'), "long name"}});
      },
  };
  for (size_t i = 0; i < std::size(breaks); ++i) {
    // A fresh sample for each case, so that one break does not hide the next.
    TManifest manifest = SampleManifest();
    breaks[i](manifest);
    EXPECT_THROW(WriteManifest(manifest), TManifestError) << "case " << i;
  }
}

}  // namespace
}  // namespace zv

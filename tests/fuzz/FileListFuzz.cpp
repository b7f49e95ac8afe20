// The client's file-list parser, on whatever a server may send as the list body.
// A list that parses is written back the way the server writes one, and that
// text parses to the same list.

#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "protocol/FileListText.h"
#include "protocol/ProtocolError.h"
#include "text/CodePage.h"

using namespace zv;

namespace {

std::string EntryLine(const TListEntry& entry) {
  return entry.NameCp936 + "|" + std::to_string(entry.Size) + "|" + entry.Digest + "|" +
         std::to_string(entry.Attr);
}

bool SameEntry(const TListEntry& a, const TListEntry& b) {
  return a.NameCp936 == b.NameCp936 && a.Path == b.Path && a.Size == b.Size &&
         a.Digest == b.Digest && a.Attr == b.Attr && a.Line == b.Line;
}

void CheckParsed(const TFileList& list) {
  for (size_t i = 0; i < list.Entries.size(); ++i) {
    const TListEntry& entry = list.Entries[i];
    fuzz::Check(entry.Line == i + 2, "entries numbered from line 2");
    fuzz::Check(!entry.NameCp936.empty(), "no entry without a path");
    fuzz::Check(IsValidUtf8(entry.Path) && IsValidUtf8(list.AppVersion), "UTF-8 out");
    fuzz::Check(entry.Digest.empty() || entry.Digest.size() == 32, "digest of 32 digits");
  }
  // The version went through CP936 once, so it has a CP936 spelling.
  std::vector<std::string> lines{FileListHeaderLine(list.UpgradeType, list.AppVersion)};
  for (const TListEntry& entry : list.Entries) lines.push_back(EntryLine(entry));
  const TFileList again = ParseFileList(JoinFileListLines(lines));
  fuzz::Check(again.UpgradeType == list.UpgradeType && again.AppVersion == list.AppVersion,
              "header written back reads the same");
  fuzz::Check(again.Entries.size() == list.Entries.size(), "as many entries written back");
  for (size_t i = 0; i < list.Entries.size(); ++i) {
    fuzz::Check(SameEntry(again.Entries[i], list.Entries[i]), "entry written back reads the same");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFileList list;
  try {
    list = ParseFileList(fuzz::InputText(data, size));
  } catch (const TProtocolError&) {
    return 0;
  }
  CheckParsed(list);
  return 0;
}

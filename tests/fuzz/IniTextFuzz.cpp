// The settings text, read and written. The input is the file's text, then NUL,
// section, NUL, key, NUL, value (missing fields take a setting of the server):
// setting the key must make it read back as the value, leave every other key as
// it was, start no second kind of line break, and be a no-op the second time.

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "text/IniText.h"

using namespace zv;

namespace {

struct TWrite {
  std::string_view Text;
  std::string_view Section = "ZelvaneUpgradeServer";
  std::string_view Key = "ServicePort";
  std::string_view Value = "9000";
};

TWrite WriteOf(std::string_view input) {
  TWrite write;
  std::string_view* fields[] = {&write.Value, &write.Key, &write.Section};
  for (std::string_view* field : fields) {
    const size_t nul = input.rfind('\0');
    if (nul == std::string_view::npos) break;
    *field = input.substr(nul + 1);
    input = input.substr(0, nul);
  }
  write.Text = input;
  return write;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// What a caller may write: names of one line, without blanks around them, that
// read back as themselves ("]" would end a section name, "=" a key).
bool IsWritable(const TWrite& write) {
  const auto oneTrimmedLine = [](std::string_view name, std::string_view stops) {
    return name.find_first_of(stops) == std::string_view::npos &&
           (name.empty() || (!IsBlank(name.front()) && !IsBlank(name.back())));
  };
  return oneTrimmedLine(write.Section, "\r\n]") && oneTrimmedLine(write.Key, "\r\n=") &&
         !write.Key.starts_with(';') && !write.Key.starts_with('[') &&
         write.Value.find_first_of("\r\n") == std::string_view::npos;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string Folded(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return folded;
}

// Section and key names the text may hold, a few of each (every pair is read
// twice): the candidates whose values must not change.
std::pair<std::vector<std::string>, std::vector<std::string>> NamesIn(std::string_view text) {
  std::vector<std::string> sections, keys;
  size_t begin = 0;
  while (begin < text.size() && sections.size() < 6 && keys.size() < 6) {
    const size_t end = std::min(text.find_first_of("\r\n", begin), text.size());
    const std::string_view line = Trimmed(text.substr(begin, end - begin));
    if (line.starts_with('[')) sections.emplace_back(Trimmed(line.substr(1, line.find(']') - 1)));
    if (const size_t equals = line.find('='); equals != std::string_view::npos) {
      keys.emplace_back(Trimmed(line.substr(0, equals)));
    }
    begin = end + 1;
  }
  return {sections, keys};
}

std::vector<std::string_view> LineBreaksOf(std::string_view text) {
  std::vector<std::string_view> breaks;
  for (size_t at = text.find_first_of("\r\n"); at != std::string_view::npos;
       at = text.find_first_of("\r\n", at)) {
    const size_t length = text.compare(at, 2, "\r\n") == 0 ? 2 : 1;
    breaks.push_back(text.substr(at, length));
    at += length;
  }
  std::sort(breaks.begin(), breaks.end());
  breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());
  return breaks;
}

void CheckOthersKept(const TWrite& write, std::string_view after) {
  auto [sections, keys] = NamesIn(write.Text);
  sections.emplace_back(write.Section);
  keys.emplace_back(write.Key);
  for (const std::string& section : sections) {
    for (const std::string& key : keys) {
      if (Folded(section) == Folded(write.Section) && Folded(key) == Folded(write.Key)) continue;
      fuzz::Check(
          FindIniValue(write.Text, section, key, 2047) == FindIniValue(after, section, key, 2047),
          "other keys keep their values");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TWrite write = WriteOf(fuzz::InputText(data, size));
  const size_t noCut = std::numeric_limits<size_t>::max();
  const auto read = FindIniValue(write.Text, write.Section, write.Key, 2047);
  fuzz::Check(!read || read->size() <= 2047, "values cut to the limit");
  const std::string after = SetIniValue(write.Text, write.Section, write.Key, write.Value);
  if (!IsWritable(write)) return 0;
  // Blanks and quotes around a value are read off whatever the text holds.
  const std::string fresh = SetIniValue("", write.Section, write.Key, write.Value);
  fuzz::Check(FindIniValue(fresh, write.Section, write.Key, noCut).has_value(),
              "a value written to an empty text reads back");
  fuzz::Check(FindIniValue(after, write.Section, write.Key, noCut) ==
                  FindIniValue(fresh, write.Section, write.Key, noCut),
              "the value written reads back");
  const bool plain = write.Value.find_first_of(" \t\"'") == std::string_view::npos;
  fuzz::Check(!plain || FindIniValue(after, write.Section, write.Key, noCut) == write.Value,
              "a plain value reads back as it was written");
  fuzz::Check(SetIniValue(after, write.Section, write.Key, write.Value) == after,
              "writing the same value again changes nothing");
  const std::vector<std::string_view> before = LineBreaksOf(write.Text);
  if (before.size() == 1) {
    fuzz::Check(LineBreaksOf(after) == before, "a text of one line break keeps it");
  }
  CheckOthersKept(write, after);
  return 0;
}

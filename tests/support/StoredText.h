#pragma once

// What the settings file holds for a key, read as the window's reader reads
// it: the text of the key, or the table's default where the file has none.

#include <string>
#include <string_view>

#include "settings/Directives.h"
#include "text/IniFile.h"

namespace zv::test {

inline std::string StoredText(const TIniFile& file, std::string_view key) {
  const TDirective* directive = DirectiveNamed(key);
  return file.ReadString(kSettingsSection, key,
                         directive ? std::string(directive->Default) : std::string());
}

}  // namespace zv::test

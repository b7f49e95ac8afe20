#include <gtest/gtest.h>

#include "service/ReleasePath.h"

namespace zv {
namespace {

using namespace std::string_literals;

TEST(ReleasePath, NamesInsideTheFolderMapToHostPaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.txt", "/rel/a.txt"},
      {"app\\readme.txt", "/rel/app/readme.txt"},
      {"app/readme.txt", "/rel/app/readme.txt"},
      {"\xB3\xCC\xD0\xF2\\\xCB\xB5\xC3\xF7.txt", "/rel/程序/说明.txt"},
      {"a..b\\..c", "/rel/a..b/..c"},
      {".hidden", "/rel/.hidden"},
  };
  for (const auto& [name, path] : cases) EXPECT_EQ(ReleaseFilePath("/rel", name), path) << name;
}

TEST(ReleasePath, NamesThatLeaveTheFolderAreRefused) {
  const std::string refused[] = {
      "",      "..",  "..\\x",  "a\\..\\..\\x", "a/../../x",  "\\etc\\passwd", "/etc/passwd",
      "C:\\x", "c:x", "a\\\\b", "a\\",          "nul\0byte"s, "\xFF\xFF",      "app\\..",
  };
  for (const std::string& name : refused) {
    EXPECT_EQ(ReleaseFilePath("/rel", name), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace zv

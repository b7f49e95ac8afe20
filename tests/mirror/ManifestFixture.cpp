/*
 * Builds manifests in memory whose parts agree with each other, so that a test can break one thing
 * and know what is being refused. Each file's name, size and MD5 are worked out once and go both
 * into its line of the list text and into its entry, in the same order.
 */
#include "ManifestFixture.h"

#include "digest/MD5.h"
#include "mirror/ContentName.h"
#include "protocol/FileListText.h"

namespace zv::test {

TManifestRelease ReleaseOf(std::string_view version, int32_t upgradeType,
                           const std::vector<std::pair<std::string, std::string>>& files) {
  TManifestRelease release{std::string(version), upgradeType, {}, {}};
  std::vector<std::string> lines{FileListHeaderLine(upgradeType, version), "app|0||16"};
  for (const auto& [path, content] : files) {
    const std::string name = ListPathOf(path);
    const std::string md5 = MD5Text(content);
    lines.push_back(name + "|" + std::to_string(content.size()) + "|" + md5 + "|32");
    release.Entries.push_back({name, content.size(), md5, ContentNameOf(content)});
  }
  release.ListText = JoinFileListLines(lines);
  return release;
}

TManifest SampleManifest() {
  using namespace std::chrono;
  TManifest manifest;
  manifest.Serial = 42;
  manifest.Made = sys_days(2026y / December / 14) + hours(1) + minutes(2) + seconds(3);
  // The manifest text tests search for values made here: "main program" is 12 bytes, hence their
  // "entry 12", and the times, shares and prefixes are quoted there too. A change here has to be
  // carried over to them.
  manifest.Release =
      ReleaseOf("2.1.0.0", 1, {{"app/main.exe", "main program"}, {"app/说明.txt", "readme"}});
  manifest.Candidate = ReleaseOf("2.2.0.0", 1, {{"app/main.exe", "main program, better"}});
  manifest.Rollout.Share = 500;
  manifest.Rollout.First = {"10.1.0.0/16", "2001:db8::/32"};
  manifest.Rollout.Steps = {{sys_days(2026y / December / 15) + hours(1), 2500},
                            {sys_days(2026y / December / 16) + hours(1), 10'000}};
  return manifest;
}

}  // namespace zv::test

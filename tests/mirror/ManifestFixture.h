#pragma once

// A small manifest as a head office would make one: a release of two files (one
// with a name in Chinese, so that its list text holds CP936 bytes) below a
// folder, a candidate of one file, and a rollout with a prefix and two steps.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirror/Manifest.h"

namespace zv::test {

// A release whose list names `files` (UTF-8 path with "/", content), each with
// its digests, below one folder line "app".
TManifestRelease ReleaseOf(std::string_view version, int32_t upgradeType,
                           const std::vector<std::pair<std::string, std::string>>& files);

TManifest SampleManifest();

}  // namespace zv::test

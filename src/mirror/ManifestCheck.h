#pragma once

// The rules a manifest's value keeps beyond the spelling of its fields: its
// bounds, that each release's entries are the files its list names (same names,
// sizes and MD5 digests, in the list's order), that its header names the
// release's version and upgrade type, and that the rollout's shares, prefixes and
// steps are ones a server can apply. The writer checks a value by them before it
// writes it and the parser after it read one, so both refuse the same values.
//
// Pure functions; thread-safe.

#include "mirror/Manifest.h"

namespace zv {

// Raises TManifestError saying which part breaks which rule:
// "candidate: entry 3: MD5 differs from the list's".
void CheckManifest(const TManifest& manifest);

}  // namespace zv

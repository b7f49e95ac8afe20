#pragma once

// The manifest's text, one byte sequence per value, so that a signature over it
// is well defined (docs/mirror-format.md shows an example):
//
//   zelvane-manifest 1                 format and its version
//   serial 42
//   made 2026-12-14T01:00:00Z
//   release                            the current release:
//   version 2.1.0.0                      as the list's header gives it, UTF-8
//   upgrade-type 1
//   list 1234                            bytes of the list text, then the text
//   <1234 bytes: the list exactly as clients get it, CP936, CR LF lines>
//   entries 2                            one per file line of the list, in its order
//   entry SIZE MD5 SHA256 NAME           NAME as the list spells it, to the line end
//   entry …
//   candidate                          only during a rollout; as "release"
//   …
//   rollout 500                        share in basis points before the first step
//   first 10.1.0.0/16                  any number of RolloutFirst prefixes
//   step 2026-12-15T01:00:00Z 2500     any number of steps, in time order
//   end
//
// Lines end with LF alone; the fields are spelt as ManifestFields.h says, and
// anything else (another order, a blank too many, a "+1", a bound passed,
// a byte after "end") is refused. A manifest that reads back is written back to
// the very same bytes.
//
// Pure functions; thread-safe.

#include <string>
#include <string_view>

#include "mirror/Manifest.h"

namespace zv {

inline constexpr std::string_view kManifestFormat = "zelvane-manifest";
inline constexpr std::string_view kManifestFormatVersion = "1";

// Raises TManifestError when the value breaks a rule of CheckManifest or a bound.
std::string WriteManifest(const TManifest& manifest);

// Raises TManifestError with the reason: the line at fault for the text, the part
// for a rule of the value ("candidate: entry 3: MD5 differs from the list's").
TManifest ParseManifest(std::string_view text);

}  // namespace zv

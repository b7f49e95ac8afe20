#pragma once

// A signed manifest: the manifest's text (ManifestText.h) followed by one line
// that signs exactly those bytes with Ed25519:
//
//   signature ed25519 KEYID SIGNATURE
//
// KEYID is the signer's key id (16 hex digits, KeyIdOf), there only to name the
// key in a refusal; SIGNATURE the 64 bytes in 128 lower-case hex digits. The line
// has a fixed length, so the signed text is all but the last kSignatureLineBytes
// bytes, and nothing in the text can pass for the line.
//
// A branch believes no byte of a manifest until the signature verifies with the
// public key it was given: VerifyManifest refuses the whole text otherwise.
//
// Pure functions over values and keys; thread-safe.

#include <string>
#include <string_view>

#include "mirror/Manifest.h"
#include "mirror/SigningKey.h"

namespace zv {

inline constexpr std::string_view kSignatureKeyword = "signature ed25519 ";
inline constexpr size_t kSignatureLineBytes = kSignatureKeyword.size() + 16 + 1 + 128 + 1;

// The manifest's text and its signature line. Raises TManifestError as
// WriteManifest does.
std::string SignManifest(const TManifest& manifest, const TSigningKey& key);

// The manifest a signed text holds, once its signature verified with `key`.
// Raises TManifestError: no signature line, a signature that does not verify
// (naming the key that signed and the key expected when they differ), then
// anything ParseManifest refuses.
TManifest VerifyManifest(std::string_view signedText, const TVerifyKey& key);

// The same, for the bytes alone: the text that `key` signed, refused as above.
std::string_view VerifiedText(std::string_view signedText, const TVerifyKey& key);

}  // namespace zv

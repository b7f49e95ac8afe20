/*
 * Signing appends one fixed-length line to the text WriteManifest gives; verifying cuts that many
 * bytes off the end and checks them as a signature over the rest. The checks run in order: total
 * size, form of the line, signature, key id, and ParseManifest sees the text only after all of
 * them passed. VerifiedText returns a view into the caller's buffer, so that buffer must outlive
 * the result.
 */
#include "mirror/SignedManifest.h"

#include <optional>

#include "mirror/ManifestFields.h"
#include "mirror/ManifestText.h"

namespace zv {
namespace {

constexpr size_t kKeyIdDigits = 16;
constexpr size_t kSignatureDigits = kEd25519SignatureBytes * 2;

std::string HexOf(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // A plain char may be negative, and shifting it would index before kHex; 0xA7 gives "a7", high
    // half first.
    const auto b = static_cast<unsigned char>(c);
    hex += {kHex[b >> 4], kHex[b & 0xF]};
  }
  return hex;
}

// The bytes of lower-case hex digits that IsLowerHex accepted.
std::string BytesOf(std::string_view hex) {
  // Works for lower case alone: '4' gives 4 and 'f' gives 15, so "4f" becomes 4 * 16 + 15 = 79.
  const auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1])));
  }
  return bytes;
}

// KeyId is a view into the line that was read, while Signature owns its decoded bytes.
struct TSignatureLine {
  std::string_view KeyId;
  std::string Signature;  // raw bytes
};

// "signature ed25519 KEYID SIGNATURE\n", or nullopt.
std::optional<TSignatureLine> ReadSignatureLine(std::string_view line) {
  // The exact length, 18 + 16 + 1 + 128 + 1 = 164 bytes, keeps each fixed offset below within the
  // line.
  if (line.size() != kSignatureLineBytes || !line.starts_with(kSignatureKeyword) ||
      line.back() != '\n') {
    return std::nullopt;
  }
  const std::string_view fields = line.substr(kSignatureKeyword.size());
  const std::string_view keyId = fields.substr(0, kKeyIdDigits);
  const std::string_view signature = fields.substr(kKeyIdDigits + 1, kSignatureDigits);
  if (fields[kKeyIdDigits] != ' ' || !IsLowerHex(keyId, kKeyIdDigits) ||
      !IsLowerHex(signature, kSignatureDigits)) {
    return std::nullopt;
  }
  return TSignatureLine{keyId, BytesOf(signature)};
}

}  // namespace

std::string SignManifest(const TManifest& manifest, const TSigningKey& key) {
  std::string text = WriteManifest(manifest);
  // Signed before the line is appended, so the signature covers the manifest's text alone.
  const std::string signature = key.Sign(text);
  text.append(kSignatureKeyword).append(key.PublicKey().KeyId()).append(1, ' ');
  text.append(HexOf(signature)).append(1, '\n');
  return text;
}

std::string_view VerifiedText(std::string_view signedText, const TVerifyKey& key) {
  // Without this check the subtraction below would wrap around to a huge size.
  if (signedText.size() < kSignatureLineBytes) {
    throw TManifestError("too short to hold a signature line");
  }
  // Refused before a byte is hashed: no text can make a branch verify gigabytes.
  if (signedText.size() > kMaxManifestBytes + kSignatureLineBytes) {
    throw TManifestError("the manifest passes " + std::to_string(kMaxManifestBytes) + " bytes");
  }
  const size_t textBytes = signedText.size() - kSignatureLineBytes;
  const std::optional<TSignatureLine> line = ReadSignatureLine(signedText.substr(textBytes));
  if (!line) throw TManifestError("the last line is no Ed25519 signature line");
  const std::string_view text = signedText.substr(0, textBytes);
  const bool verified = key.Verify(text, line->Signature);
  // The key id is not signed: a line naming another key is refused all the same,
  // so that every byte of the signed text is what its signer sent.
  if (verified && line->KeyId == key.KeyId()) return text;
  if (verified) throw TManifestError("the signature line names another key than its signer");
  // A differing key id is reported first, since it explains the failure better than an altered
  // text would.
  if (line->KeyId != key.KeyId()) {
    throw TManifestError("signed by key " + std::string(line->KeyId) + ", not by the key " +
                         key.KeyId() + " this server trusts");
  }
  throw TManifestError("the signature does not verify: the manifest was altered");
}

TManifest VerifyManifest(std::string_view signedText, const TVerifyKey& key) {
  return ParseManifest(VerifiedText(signedText, key));
}

}  // namespace zv

#pragma once

// Ed25519 keys through OpenSSL EVP, as the head office signs its manifests and
// its branches verify them. Files are PEM: a private key as
// `openssl genpkey -algorithm ed25519` writes it (PKCS #8), a public key as
// `openssl pkey -pubout` writes it (SubjectPublicKeyInfo).
//
// A key owns its EVP_PKEY and never changes after it was made: Sign and Verify
// may be called from any threads at once, each call with its own context.

#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace zv {

inline constexpr size_t kEd25519SignatureBytes = 64;
inline constexpr size_t kEd25519KeyBytes = 32;
// PEM files of one Ed25519 key are a few hundred bytes; nothing longer is read.
inline constexpr size_t kMaxKeyFileBytes = 16384;

struct TPkeyFree {
  void operator()(evp_pkey_st* key) const;
};
using TPkeyPtr = std::unique_ptr<evp_pkey_st, TPkeyFree>;

// The head office's public key, which a branch was given.
class TVerifyKey {
 public:
  // Raises std::runtime_error saying why: not PEM, not a public key, not Ed25519.
  static TVerifyKey FromPem(std::string_view pem);
  static TVerifyKey LoadPem(const std::string& path);

  // Whether `signature` (64 raw bytes) is this key's signature of `message`.
  bool Verify(std::string_view message, std::string_view signature) const;
  std::string PublicPem() const;
  // 16 hexadecimal digits naming the key in messages (see KeyIdOf).
  const std::string& KeyId() const { return Id; }

 private:
  friend class TSigningKey;  // which makes its own public half
  explicit TVerifyKey(TPkeyPtr key);
  TPkeyPtr Key;
  std::string Id;
};

// The head office's private key.
class TSigningKey {
 public:
  static TSigningKey Generate();
  // Raises std::runtime_error saying why: not PEM, encrypted, not Ed25519. A key
  // protected by a passphrase is refused; nothing ever prompts for one.
  static TSigningKey FromPem(std::string_view pem);
  static TSigningKey LoadPem(const std::string& path);

  // The 64 raw bytes of the signature of `message`.
  std::string Sign(std::string_view message) const;
  TVerifyKey PublicKey() const;
  // The PKCS #8 PEM text; the caller wipes it when done (OPENSSL_cleanse).
  std::string PrivatePem() const;

 private:
  explicit TSigningKey(TPkeyPtr key);
  TPkeyPtr Key;
};

// The first 8 bytes of the SHA-256 of the 32 raw public key bytes, in hex: enough
// to tell keys apart in a message, never trusted in place of a signature.
std::string KeyIdOf(std::string_view rawPublicKey);

}  // namespace zv

/*
 * Keys enter as PEM text through a memory BIO, or are generated, and live as an EVP_PKEY that a
 * unique_ptr frees. Both FromPem methods pass the parsed key to CheckedEd25519, so a key of
 * another type never reaches a constructor. Sign and Verify make a fresh context for each call and
 * leave the key as it was. Failures of OpenSSL become exceptions through Raise, which also empties
 * the error queue, except in Verify, where they count as false.
 */
#include "mirror/SigningKey.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <optional>
#include <stdexcept>

#include "digest/HashStream.h"
#include "fs/OperatorFile.h"

namespace zv {
namespace {

struct TBioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using TBioPtr = std::unique_ptr<BIO, TBioFree>;

struct TMdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using TMdContextPtr = std::unique_ptr<EVP_MD_CTX, TMdContextFree>;

// OpenSSL's reason for the last failure, and the queue emptied for the next call.
std::string OpenSslReason() {
  // Peeking at the last error gives the newest entry of this thread's queue, the one nearest to
  // the call that failed.
  const unsigned long code = ERR_peek_last_error();
  std::array<char, 256> text{};
  if (code != 0) ERR_error_string_n(code, text.data(), text.size());
  ERR_clear_error();
  return code != 0 ? std::string(text.data()) : "no reason given";
}

// To be called right after the failing OpenSSL call, because the reason is taken from the error
// queue at this moment.
[[noreturn]] void Raise(const std::string& what) {
  throw std::runtime_error(what + " (" + OpenSslReason() + ")");
}

// The BIO reads the bytes of `pem` in place without copying them, so they must outlive it. The
// size limit also keeps the cast to int in range; a negative length would make OpenSSL look for a
// terminating zero instead.
TBioPtr ReadBio(std::string_view pem) {
  if (pem.size() > kMaxKeyFileBytes) throw std::runtime_error("a key file past 16 KiB");
  TBioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) Raise("no memory for the key");
  return bio;
}

// Refuses to ask for a passphrase: a service has nobody to answer.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Takes ownership of `key` at once, so that the throw for a wrong type frees it too. Null means
// the PEM reader found no usable key. The type is checked because the same readers also accept RSA
// and EC keys.
TPkeyPtr CheckedEd25519(EVP_PKEY* key, const char* kind) {
  TPkeyPtr owned(key);
  if (!owned) Raise(std::string("not a PEM ") + kind + " key");
  if (EVP_PKEY_get_id(owned.get()) != EVP_PKEY_ED25519) {
    throw std::runtime_error(std::string("the ") + kind + " key is not an Ed25519 key");
  }
  return owned;
}

std::string RawPublicKey(const EVP_PKEY* key) {
  std::string raw(kEd25519KeyBytes, '\0');
  // Holds the buffer's size going in and the count of bytes written coming out.
  size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length) !=
          1 ||
      length != kEd25519KeyBytes) {
    Raise("the public key's bytes could not be read");
  }
  return raw;
}

// The bytes the BIO holds, all of them.
std::string BioText(BIO* bio) {
  // The pointer leads into the BIO's own buffer, so the bytes are copied before the caller frees
  // the BIO.
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

// The bytes of the key file at `path`; raises std::runtime_error naming the path.
std::string KeyFileBytes(const std::string& path) {
  std::optional<std::string> bytes;
  try {
    bytes = ReadRegularFile(path, kMaxKeyFileBytes);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(path + " " + error.what());
  }
  if (!bytes) throw std::runtime_error(path + " does not exist");
  return std::move(*bytes);
}

// A key file, held only as long as it is parsed and wiped after.
class TKeyFileText {
 public:
  explicit TKeyFileText(const std::string& path) : Text(KeyFileBytes(path)) {}
  // A plain memset on memory about to be freed may be optimised away; OPENSSL_cleanse is not.
  ~TKeyFileText() { OPENSSL_cleanse(Text.data(), Text.size()); }
  // A copy would be a second buffer holding the key's text. Declaring these also leaves the class
  // without a move.
  TKeyFileText(const TKeyFileText&) = delete;
  TKeyFileText& operator=(const TKeyFileText&) = delete;
  std::string_view View() const { return Text; }

 private:
  std::string Text;
};

}  // namespace

// Defined here because the header only declares evp_pkey_st and includes nothing of OpenSSL.
void TPkeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

// The signature line has room for exactly 16 digits (kKeyIdDigits and kSignatureLineBytes), so
// another length here would make signed manifests unreadable.
std::string KeyIdOf(std::string_view rawPublicKey) {
  return Sha256Text(rawPublicKey).substr(0, 16);
}

// Id is computed from the member Key, not from the parameter, which is empty once moved from. This
// relies on Key being declared before Id in the class.
TVerifyKey::TVerifyKey(TPkeyPtr key) : Key(std::move(key)), Id(KeyIdOf(RawPublicKey(Key.get()))) {}

TVerifyKey TVerifyKey::FromPem(std::string_view pem) {
  const TBioPtr bio = ReadBio(pem);
  return TVerifyKey(
      CheckedEd25519(PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassphrase, nullptr), "public"));
}

TVerifyKey TVerifyKey::LoadPem(const std::string& path) {
  // Read outside the try block: KeyFileBytes names the path in its errors already, and the handler
  // would name it twice.
  const std::string pem = KeyFileBytes(path);
  try {
    return FromPem(pem);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(path + ": " + error.what());
  }
}

// Any failure inside OpenSSL, a missing context included, gives false just as a wrong signature
// does. The message goes in whole, since Ed25519 has no init, update and final sequence here.
bool TVerifyKey::Verify(std::string_view message, std::string_view signature) const {
  if (signature.size() != kEd25519SignatureBytes) return false;
  const TMdContextPtr context(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself: no digest is named.
  const bool verified =
      context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, Key.get()) == 1 &&
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  // A failed verification can leave entries in the queue, which a later Raise on this thread would
  // report as its own reason.
  ERR_clear_error();
  return verified;
}

std::string TVerifyKey::PublicPem() const {
  const TBioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), Key.get()) != 1)
    Raise("the public key could not be written");
  return BioText(bio.get());
}

TSigningKey::TSigningKey(TPkeyPtr key) : Key(std::move(key)) {}

TSigningKey TSigningKey::Generate() {
  TPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) Raise("no Ed25519 key could be made");
  return TSigningKey(std::move(key));
}

// For an encrypted key the callback's -1 makes the read fail, and CheckedEd25519 raises on the
// null. With no callback given, OpenSSL would ask on the terminal.
TSigningKey TSigningKey::FromPem(std::string_view pem) {
  const TBioPtr bio = ReadBio(pem);
  return TSigningKey(CheckedEd25519(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr), "private"));
}

TSigningKey TSigningKey::LoadPem(const std::string& path) {
  // Declared outside the try block so that it lives through the parse; its destructor wipes the
  // text whether FromPem returns or raises.
  const TKeyFileText text(path);
  try {
    return FromPem(text.View());
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(path + ": " + error.what());
  }
}

std::string TSigningKey::Sign(std::string_view message) const {
  const TMdContextPtr context(EVP_MD_CTX_new());
  std::string signature(kEd25519SignatureBytes, '\0');
  // In: the room in `signature`; out: the bytes written, which must again be 64.
  size_t length = signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, Key.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != kEd25519SignatureBytes) {
    Raise("the message could not be signed");
  }
  return signature;
}

// Builds a new key from the 32 raw public bytes instead of sharing this one, so the TVerifyKey
// holds no private part.
TVerifyKey TSigningKey::PublicKey() const {
  const std::string raw = RawPublicKey(Key.get());
  TPkeyPtr key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
  if (!key) Raise("the public key could not be made");
  return TVerifyKey(std::move(key));
}

// The null cipher leaves the PEM unencrypted, which is the form FromPem can load again.
std::string TSigningKey::PrivatePem() const {
  const TBioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), Key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Raise("the private key could not be written");
  }
  return BioText(bio.get());
}

}  // namespace zv

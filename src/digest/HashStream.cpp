/*
 * Feeds bytes piecewise into an OpenSSL digest context and returns the digest as lower-case hex.
 * The constructor makes the context and starts it through Restart, which gets its algorithm from
 * AlgorithmOf; FinishHex starts it again, so one stream can digest many messages in turn.
 */
#include "digest/HashStream.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace zv {
namespace {

struct TMdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

using TFetchedMd = std::unique_ptr<EVP_MD, TMdFree>;

// Fetched once per algorithm: an implicit fetch on every file would look the
// algorithm up again.
const EVP_MD* AlgorithmOf(THashAlgorithm algorithm) {
  // Both algorithms are fetched on the first call, whichever is asked for, and initialised once
  // even when threads race. A failed fetch stays null, so every later request for that algorithm
  // throws too.
  static const TFetchedMd md5(EVP_MD_fetch(nullptr, "MD5", nullptr));
  static const TFetchedMd sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  const EVP_MD* md = algorithm == THashAlgorithm::Md5 ? md5.get() : sha256.get();
  if (!md) {
    throw std::runtime_error(algorithm == THashAlgorithm::Md5 ? "OpenSSL offers no MD5"
                                                              : "OpenSSL offers no SHA-256");
  }
  return md;
}

}  // namespace

void THashStream::TFree::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

THashStream::THashStream(THashAlgorithm algorithm)
    : Algorithm(algorithm), Context(EVP_MD_CTX_new()) {
  if (!Context) throw std::runtime_error("digest context could not be made");
  Restart();
}

THashStream::~THashStream() = default;
THashStream::THashStream(THashStream&&) noexcept = default;
THashStream& THashStream::operator=(THashStream&&) noexcept = default;

void THashStream::Restart() {
  if (EVP_DigestInit_ex(Context.get(), AlgorithmOf(Algorithm), nullptr) != 1) {
    throw std::runtime_error("digest context could not be started");
  }
}

void THashStream::Update(std::string_view bytes) {
  EVP_DigestUpdate(Context.get(), bytes.data(), bytes.size());
}

std::string THashStream::FinishHex() {
  // Room for the longest digest OpenSSL makes; length then says how many bytes count.
  std::array<unsigned char, EVP_MAX_MD_SIZE> raw{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(Context.get(), raw.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size_t{length} * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so that byte 0x3C becomes "3c".
    hex.push_back(kHex[raw[i] >> 4]);
    hex.push_back(kHex[raw[i] & 0xF]);
  }
  // A finished context takes no more bytes until it is initialised again.
  Restart();
  return hex;
}

std::string Sha256Text(std::string_view bytes) {
  TSha256Stream sha256;
  sha256.Update(bytes);
  return sha256.FinishHex();
}

}  // namespace zv

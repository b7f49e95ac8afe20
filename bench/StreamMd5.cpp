/*
 * Wraps one OpenSSL digest context that is initialised on construction and again after each
 * result, so one object can digest many bodies in turn.
 */
#include "StreamMd5.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace zv::bench {

void TStreamMd5::TFree::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

TStreamMd5::TStreamMd5() : Context(EVP_MD_CTX_new()) {
  if (!Context) throw std::runtime_error("no MD5 context");
  Restart();
}

TStreamMd5::~TStreamMd5() = default;
// A moved-from object holds a null context: only destroy it or assign to it.
TStreamMd5::TStreamMd5(TStreamMd5&&) noexcept = default;
TStreamMd5& TStreamMd5::operator=(TStreamMd5&&) noexcept = default;

void TStreamMd5::Restart() {
  if (EVP_DigestInit_ex(Context.get(), EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("OpenSSL offers no MD5");
  }
}

void TStreamMd5::Update(std::string_view bytes) {
  EVP_DigestUpdate(Context.get(), bytes.data(), bytes.size());
}

std::string TStreamMd5::FinishHex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> raw{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(Context.get(), raw.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size_t{length} * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so byte 0x0A gives "0a".
    hex.push_back(kHex[raw[i] >> 4]);
    hex.push_back(kHex[raw[i] & 0xF]);
  }
  // A finalised context must be initialised again before it takes more bytes.
  Restart();
  return hex;
}

}  // namespace zv::bench

#pragma once

// A digest through OpenSSL EVP fed piece by piece, so that content of any size (a
// reply as it arrives, a file read in pieces) is checked without being held
// whole: MD5 for the file list, SHA-256 for the names of content between servers.
//
// A stream belongs to one thread at a time; separate streams are independent.

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace zv {

enum class THashAlgorithm { Md5, Sha256 };

class THashStream {
 public:
  // Raises std::runtime_error when OpenSSL does not offer the algorithm.
  explicit THashStream(THashAlgorithm algorithm);
  ~THashStream();
  THashStream(THashStream&&) noexcept;
  THashStream& operator=(THashStream&&) noexcept;

  // Starts a new digest, dropping whatever was fed before.
  void Restart();
  void Update(std::string_view bytes);
  // The digest in lower-case hexadecimal digits (32 for MD5, 64 for SHA-256);
  // then Restart().
  std::string FinishHex();

 private:
  struct TFree {
    void operator()(evp_md_ctx_st* context) const;
  };
  THashAlgorithm Algorithm;
  std::unique_ptr<evp_md_ctx_st, TFree> Context;
};

// MD5 (RFC 1321), as the file list spells digests.
class TMd5Stream : public THashStream {
 public:
  TMd5Stream() : THashStream(THashAlgorithm::Md5) {}
};

// SHA-256 (FIPS 180-4), which names content between a head office and its branches.
class TSha256Stream : public THashStream {
 public:
  TSha256Stream() : THashStream(THashAlgorithm::Sha256) {}
};

// The SHA-256 of `bytes` in 64 lower-case hexadecimal digits.
std::string Sha256Text(std::string_view bytes);

}  // namespace zv

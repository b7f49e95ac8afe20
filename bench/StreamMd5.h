#pragma once

// An MD5 digest fed piece by piece as a reply arrives, so that a client can check
// a body of any size against the file list without holding it whole. One object per
// connection; not shared between threads.

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace zv::bench {

class TStreamMd5 {
 public:
  // Raises std::runtime_error when OpenSSL offers no MD5.
  TStreamMd5();
  ~TStreamMd5();
  TStreamMd5(TStreamMd5&&) noexcept;
  TStreamMd5& operator=(TStreamMd5&&) noexcept;

  // Starts a new digest, dropping whatever was fed before.
  void Restart();
  void Update(std::string_view bytes);
  // 32 lower-case hexadecimal digits, as the file list spells them; then Restart().
  std::string FinishHex();

 private:
  struct TFree {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, TFree> Context;
};

}  // namespace zv::bench

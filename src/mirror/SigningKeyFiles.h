#pragma once

// A new signing key pair written into a folder, for `zvud --make-signing-key DIR`:
// the private key readable and writable by its owner only (0600) from the moment
// its file exists, the public key readable by all (0644). Neither file ever
// replaces one that is there, and neither ever exists half-written under its
// name: each is written to a new file of its own (O_EXCL) beside it and renamed
// into place only if the name is still free.
//
// Stateless; any thread.

#include <string>

namespace zv {

inline constexpr const char* kSigningKeyFile = "signing-key.pem";
inline constexpr const char* kPublicKeyFile = "signing-key.pub.pem";

struct TSigningKeyPaths {
  std::string Private;
  std::string Public;
};

// Raises std::runtime_error naming the file and the system's reason: the folder
// missing, a key already there, no space. On failure nothing is left behind.
TSigningKeyPaths MakeSigningKeyPair(const std::string& folder);

}  // namespace zv

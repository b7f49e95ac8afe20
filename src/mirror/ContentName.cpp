/*
 * Names content by its digest and spreads the names over folders; ContentStorePath tests a name
 * before cutting it, so both substr calls stay inside its 64 digits.
 */
#include "mirror/ContentName.h"

#include <stdexcept>

#include "digest/HashStream.h"
#include "mirror/ManifestFields.h"

namespace zv {

bool IsContentName(std::string_view name) { return IsLowerHex(name, kContentNameDigits); }

std::string ContentNameOf(std::string_view content) { return Sha256Text(content); }

std::string ContentStorePath(std::string_view name) {
  if (!IsContentName(name)) {
    throw std::invalid_argument("not a content name (64 lower-case hexadecimal digits)");
  }
  std::string path;
  // 64 digits and one slash make 65 bytes.
  path.reserve(kContentNameDigits + 1);
  path.append(name.substr(0, 2)).push_back('/');
  path.append(name.substr(2));
  return path;
}

}  // namespace zv

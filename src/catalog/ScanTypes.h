#pragma once

// The records that the parts of a release scan hand each other and its caller.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace zv {

// One file of the list, as the scan formats it.
struct TZVFileObject {
  std::string FileName;  // host path: the folder's path, "/", the entry's name
  int32_t Size = 0;      // low 32 bits of the size
  int32_t Attr = 0;      // attribute word, -1 when it could not be read
  std::string MD5;       // digest text, empty when none could be made
};

// Raised by a scan whose stop was requested: it ends at the next folder or file.
class TScanAbandoned : public std::runtime_error {
 public:
  TScanAbandoned() : std::runtime_error("scan abandoned") {}
};

}  // namespace zv

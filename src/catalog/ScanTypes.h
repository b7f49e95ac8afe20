#pragma once

// The records that the parts of a release scan hand each other and its caller.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "digest/KeptContent.h"
#include "fs/FileAttributes.h"

namespace zv {

// One file of the list, as the scan formats it.
struct TZVFileObject {
  std::string FileName;  // host path: the folder's path, "/", the entry's name
  int32_t Size = 0;      // low 32 bits of the size
  int32_t Attr = 0;      // attribute word, -1 when it could not be read
  std::string MD5;       // digest text, empty when none could be made
};

// The bytes of a list's small files, by the name the list gives them (CP936,
// "\" between levels). The list only names them: the digest cache entry of each
// file's stamp holds them, and once it lets go (the file changed, left the
// folder, or the budget needed the room) the name leads nowhere.
using TKeptFiles = std::unordered_map<std::string, std::weak_ptr<const TKeptContent>>;

// Raised by a scan whose stop was requested: it ends at the next folder or file.
class TScanAbandoned : public std::runtime_error {
 public:
  TScanAbandoned() : std::runtime_error("scan abandoned") {}
};

}  // namespace zv

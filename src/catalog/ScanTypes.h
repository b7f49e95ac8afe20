#pragma once

// The records that the parts of a release scan hand each other and its caller.

#include <cstdint>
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

// The bytes of a small file as its build digested them, and the stamp the file
// had then: they stand for the file while it keeps that stamp.
struct TKeptFile {
  TFileStamp Stamp;
  TKeptBytes Bytes;
};

// Kept files by the name the list gives them (CP936, "\" between levels).
using TKeptFiles = std::unordered_map<std::string, TKeptFile>;

// Raised by a scan whose stop was requested: it ends at the next folder or file.
class TScanAbandoned : public std::runtime_error {
 public:
  TScanAbandoned() : std::runtime_error("scan abandoned") {}
};

}  // namespace zv

/*
 * Compares files by identity, not by path text, to decide whether the stamp applies.
 */
#include "console/FileVersion.h"

#include <sys/stat.h>

#include "platform/Process.h"
#include "platform/ProgramVersion.h"

namespace zv {
namespace {

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  // stat follows symbolic links, so a link to the executable matches; a failed stat counts as
  // different.
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

std::string GetFileVersionStr(const std::string& fileName) {
  return SameFile(fileName, ExecutablePath()) ? ProgramVersion() : "";
}

}  // namespace zv

/*
 * Returns the ZV_PROGRAM_VERSION macro as text, alone or after a program's name.
 */
#include "platform/ProgramVersion.h"

namespace zv {

std::string ProgramVersion() { return ZV_PROGRAM_VERSION; }

std::string VersionLine(const std::string& program) { return program + " " + ProgramVersion(); }

}  // namespace zv

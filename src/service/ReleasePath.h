#pragma once

// Opens the release file that a client names.
//
// The wire name's levels (protocol/WireName.h) are looked up below the release
// folder, and no level but the last may be a link: a link to a folder is listed
// once and never entered by the scan, so no name may reach through one. A link
// to a file at the last level is followed, as the list shows it. A name without
// links is looked up in one call (openat2 beneath the folder, no links), level by
// level where the kernel or a sandbox refuses that call. Only a
// regular file is ever opened: folders, FIFOs, sockets and devices are "no such
// file" without being opened. The release folder itself may be a link, and may
// be given open, so that names lead into the very folder a list was built from.
// Thread-safe.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "fs/FileDescriptor.h"

namespace zv {

// The open file with its facts in `facts`, or an invalid descriptor when the name
// is refused or names no regular file. Raises std::system_error when the file is
// there but cannot be opened (no permission, say).
TFileDescriptor OpenReleaseFile(const std::string& releasePath, std::string_view nameCp936,
                                struct stat& facts);
// The same below the open folder `releaseFolder` (an O_PATH descriptor will do).
TFileDescriptor OpenReleaseFile(int releaseFolder, std::string_view nameCp936, struct stat& facts);

// The first half of OpenReleaseFile: the regular file that the name leads to as
// an O_PATH descriptor (nothing opened for reading yet), with its facts.
TFileDescriptor FindReleaseFile(int releaseFolder, std::string_view nameCp936, struct stat& facts);
// The second half: opens for reading the very file FindReleaseFile found.
TFileDescriptor OpenFoundFile(int releaseFolder, std::string_view nameCp936,
                              const TFileDescriptor& found);

}  // namespace zv

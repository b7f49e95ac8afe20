#pragma once

// What the client makes of the entries of a file list (protocol/FileListText.h
// parses it). Pure functions; thread-safe.

#include <string>

#include "protocol/FileListText.h"

namespace zv {

// Why the entry cannot be fetched as a file: a folder or a link to one (the
// folder bit, which the word -1 of an unreadable entry carries too), or no digest
// to check the content against. Empty when it can.
std::string WhyNotFetchable(const TListEntry& entry);

}  // namespace zv

#pragma once

// The file list as the load generator's checking clients use it: the body of one
// list reply, fetched over a connection of its own before a run, and each listed
// file's request frame, size and digest, to check the replies against. The fetch
// blocks the calling thread; the rest are pure functions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zv::bench {

struct TListedFile {
  std::string Frame;   // the request for it, the name spelled as the list spells it
  uint32_t Size = 0;   // from the list
  std::string Digest;  // from the list; empty when the server could not digest the file
  std::string Path;    // UTF-8, "/" between levels
};

// The body of one list reply from 127.0.0.1:port. Raises std::system_error or
// std::runtime_error when no whole list came within a minute.
std::string FetchFileList(uint16_t port);

// The files of `listBody` in its order, but those of 2 GiB and more, whose size the
// list cannot tell. Raises zv::TProtocolError when the list does not parse.
std::vector<TListedFile> ListedFiles(std::string_view listBody);

}  // namespace zv::bench

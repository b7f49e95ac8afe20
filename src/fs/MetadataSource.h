#pragma once

// What a poll pass reads of a folder: its entries and what lstat says of each.
//
// A narrow interface so that a test can hand the polling monitor a folder whose
// listing blocks, as one on a hung network mount does; THostMetadataSource is
// the real one. Implementations are stateless and may be called from any thread,
// also after the monitor that was given them is gone (a poll thread stuck in a
// listing holds its source until the listing returns).

#include <sys/stat.h>

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace zv {

struct TMetadataEntry {
  std::string Name;   // as the host spells it, never "." or ".."
  struct stat Facts;  // of the entry itself, a link not followed
};

struct TMetadataListing {
  struct stat Facts;  // of the folder that was listed, a link at its path followed
  std::vector<TMetadataEntry> Entries;
};

class TMetadataSource {
 public:
  virtual ~TMetadataSource() = default;

  // The entries of `folder` in no particular order; nullopt when the folder cannot
  // be listed at all. Entries whose facts cannot be read are left out. Once `stop`
  // is requested it returns at the next entry with what it has: the caller throws
  // such a listing away.
  virtual std::optional<TMetadataListing> List(const std::string& folder,
                                               std::stop_token stop) const = 0;
};

// Lists with readdir and reads each entry with fstatat relative to the open folder.
class THostMetadataSource final : public TMetadataSource {
 public:
  std::optional<TMetadataListing> List(const std::string& folder,
                                       std::stop_token stop) const override;
};

}  // namespace zv

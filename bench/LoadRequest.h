#pragma once

// The request that every connection of a run sends and the checks on its reply,
// as the command line asks for them: the frame, the expected code and length, and
// the expected bytes, mapped from the --expect file. Set up on the main thread
// before the workers start; they only read it.

#include <optional>
#include <string>
#include <string_view>

#include "LoadClient.h"
#include "LoadOptions.h"

namespace zv::bench {

// A read-only view of a whole file, for checking reply bodies against it. Owns the
// mapping; unmapped when the object goes.
class TMappedFile {
 public:
  // Raises std::system_error when the file cannot be opened or mapped.
  explicit TMappedFile(const std::string& path);
  ~TMappedFile();
  TMappedFile(const TMappedFile&) = delete;
  TMappedFile& operator=(const TMappedFile&) = delete;

  std::string_view View() const { return {Data, Size}; }

 private:
  const char* Data = nullptr;
  size_t Size = 0;
};

// The plan's request and checks, and the mapped file that its expected bytes view.
// The time limits and the request count are the mode's to set.
struct TRequestSetup {
  TPlan Plan;
  std::optional<TMappedFile> Expected;
};

// Fills `setup` from --list, or --file with --expect and --compare.
void SetUpRequest(const TArguments& arguments, TRequestSetup& setup);

}  // namespace zv::bench

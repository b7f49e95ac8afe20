/*
 * Turns the command line into the request a run sends and the checks its replies must pass. The
 * expected bytes are a view into the mapping held by the same setup, so the setup must outlive
 * every use of its plan.
 */
#include "LoadRequest.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "BenchErrno.h"
#include "fs/FileDescriptor.h"

namespace zv::bench {

TMappedFile::TMappedFile(const std::string& path) {
  const TFileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) ThrowErrno("open " + path);
  struct stat st {};
  if (fstat(file.Get(), &st) != 0) ThrowErrno("fstat " + path);
  Size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of 0, so an empty file stays unmapped and its view is empty.
  if (Size == 0) return;
  // The mapping outlives the descriptor, which closes when the constructor returns.
  void* data = mmap(nullptr, Size, PROT_READ, MAP_PRIVATE, file.Get(), 0);
  if (data == MAP_FAILED) ThrowErrno("mmap " + path);
  Data = static_cast<const char*>(data);
}

TMappedFile::~TMappedFile() {
  if (Data) munmap(const_cast<char*>(Data), Size);
}

void SetUpRequest(const TArguments& arguments, TRequestSetup& setup) {
  TPlan& plan = setup.Plan;
  if (arguments.Has("list")) {
    plan.Frame = zv::FileListRequestFrame();
    plan.ExpectedCode = zv::rspFileList;
    return;
  }
  // The fixture's names are ASCII, which code page 936 spells byte for byte.
  plan.Frame = zv::FileRequestFrame(arguments.Text("file"));
  plan.ExpectedCode = zv::rspFileData;
  // --compare counts only together with --expect; --expect alone checks just the length.
  if (!arguments.Has("expect")) return;
  setup.Expected.emplace(arguments.Text("expect"));
  plan.ExpectedLength = setup.Expected->View().size();
  if (arguments.Has("compare")) plan.ExpectedBody = setup.Expected->View();
}

}  // namespace zv::bench

/*
 * Turns the server's file list into the plan for the clients, sorting the listed files into small
 * probes, pipelined files and the one big file, and leaving the plan's times unset.
 */
#include "SoakPlan.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "ListedFiles.h"
#include "digest/MD5.h"
#include "protocol/UpdateProtocol.h"

namespace zv::bench {
namespace {

constexpr uint32_t kProbeLimit = 4096;

}  // namespace

TSoakPlan MakeSoakPlan(const TArguments& arguments, uint16_t port) {
  TSoakPlan plan;
  plan.Port = port;
  const std::string listBody = FetchFileList(port);
  plan.ListFrame = zv::FileListRequestFrame();
  plan.ListSize = static_cast<uint32_t>(listBody.size());
  TMd5Stream md5;
  md5.Update(listBody);
  plan.ListDigest = md5.FinishHex();

  const std::string bigName = arguments.Text("big");
  const uint64_t maxFile = arguments.Number("max-file-kib", 4096) * 1024;
  bool bigFound = false;
  for (TSoakFile& file : ListedFiles(listBody)) {
    // A file the server could not digest cannot be checked; the list of a healthy
    // release has none.
    if (file.Digest.empty()) continue;
    // The big file goes into neither pool, even when its size would fit.
    if (file.Path == bigName) {
      plan.Big = file;
      bigFound = true;
      continue;
    }
    // Probes takes its copy first because the next line may move the file away; by default a 3 KiB
    // file lands in both pools.
    if (file.Size <= kProbeLimit) plan.Probes.push_back(file);
    if (file.Size <= maxFile) plan.Files.push_back(std::move(file));
  }
  if (!bigFound) throw std::runtime_error("the list has no " + bigName);
  if (plan.Probes.empty()) throw std::runtime_error("the list has no file of at most 4 KiB");
  // Capped so that an abort point lies within the file: a big file of 1 MiB lowers the default of
  // 2048 KiB to 1 MiB.
  plan.AbortWithin =
      std::min<uint64_t>(arguments.Number("abort-within-kib", 2048) * 1024, plan.Big.Size);
  plan.Pipeline = std::max<uint64_t>(arguments.Number("pipeline", 4), 1);
  plan.Think = std::chrono::milliseconds(arguments.Number("think-ms", 2000));
  return plan;
}

}  // namespace zv::bench

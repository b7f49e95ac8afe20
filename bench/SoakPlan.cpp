#include "SoakPlan.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "BenchErrno.h"
#include "digest/MD5.h"
#include "protocol/FileListText.h"
#include "protocol/UpdateProtocol.h"
#include "support/Loopback.h"

namespace zv::bench {
namespace {

constexpr uint32_t kProbeLimit = 4096;
constexpr time_t kListWaitSeconds = 60;

void ReceiveExactly(int socket, char* data, size_t size) {
  for (size_t got = 0; got < size;) {
    const ssize_t read = recv(socket, data + got, size - got, 0);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) ThrowErrno("receive the list");
    if (read == 0) throw std::runtime_error("the server closed before the list was whole");
    got += static_cast<size_t>(read);
  }
}

std::string FetchList(uint16_t port) {
  const TFileDescriptor socket = zv::ConnectLoopback(port, {.NoDelay = true});
  // Bounded: a server that never answers must not hold the soak for ever.
  const timeval limit{.tv_sec = kListWaitSeconds, .tv_usec = 0};
  setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string frame = zv::FileListRequestFrame();
  if (send(socket.Get(), frame.data(), frame.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(frame.size())) {
    ThrowErrno("send the list request");
  }
  std::array<char, zv::kReplyHeaderSize> header{};
  ReceiveExactly(socket.Get(), header.data(), header.size());
  const zv::TReplyHeader reply = zv::ParseReplyHeader({header.data(), header.size()});
  if (reply.Code != zv::rspFileList) throw std::runtime_error("the list request got no list");
  std::string body(reply.Length, '\0');
  ReceiveExactly(socket.Get(), body.data(), body.size());
  return body;
}

}  // namespace

TSoakPlan MakeSoakPlan(const TArguments& arguments, uint16_t port) {
  TSoakPlan plan;
  plan.Port = port;
  const std::string listBody = FetchList(port);
  plan.ListFrame = zv::FileListRequestFrame();
  plan.ListSize = static_cast<uint32_t>(listBody.size());
  TMd5Stream md5;
  md5.Update(listBody);
  plan.ListDigest = md5.FinishHex();

  const std::string bigName = arguments.Text("big");
  const uint64_t maxFile = arguments.Number("max-file-kib", 4096) * 1024;
  bool bigFound = false;
  for (const zv::TListEntry& entry : zv::ParseFileList(listBody).Entries) {
    // A file the server could not digest cannot be checked; the list of a healthy
    // release has none.
    if (entry.Digest.empty() || entry.Size < 0) continue;
    TSoakFile file{zv::FileRequestFrame(entry.NameCp936), static_cast<uint32_t>(entry.Size),
                   entry.Digest};
    if (entry.Path == bigName) {
      plan.Big = file;
      bigFound = true;
      continue;
    }
    if (file.Size <= kProbeLimit) plan.Probes.push_back(file);
    if (file.Size <= maxFile) plan.Files.push_back(std::move(file));
  }
  if (!bigFound) throw std::runtime_error("the list has no " + bigName);
  if (plan.Probes.empty()) throw std::runtime_error("the list has no file of at most 4 KiB");
  plan.AbortWithin =
      std::min<uint64_t>(arguments.Number("abort-within-kib", 2048) * 1024, plan.Big.Size);
  plan.Pipeline = std::max<uint64_t>(arguments.Number("pipeline", 4), 1);
  plan.Think = std::chrono::milliseconds(arguments.Number("think-ms", 2000));
  return plan;
}

}  // namespace zv::bench

#include "daemon/SystemdNotify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <cstring>

#include "daemon/DaemonLog.h"

namespace zv {
namespace {

// A lost notice leaves systemd waiting until its timeout: logged, not fatal.
void Send(const std::string& state) {
  const int sent = sd_notify(0, state.c_str());
  if (sent < 0) {
    Log(TLogLevel::Warning, "the service manager cannot be told \"" +
                                state.substr(0, state.find('\n')) + "\": " + std::strerror(-sent));
  }
}

uint64_t MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1'000;
}

}  // namespace

std::string PublishingStatus(const std::string& folder, const TBuildReport& build, uint16_t port) {
  return "publishing " + folder + ": " + std::to_string(build.Files) + " files, " +
         std::to_string(build.Bytes) + " bytes, port " + std::to_string(port);
}

void NotifyReady(const std::string& status) { Send("READY=1\nSTATUS=" + status); }

// Newer systemd versions match a reload to its notices by this timestamp.
void NotifyReloading() {
  Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(MonotonicMicroseconds()));
}

void NotifyStatus(const std::string& status) { Send("STATUS=" + status); }

void NotifyStopping() { Send("STOPPING=1\nSTATUS=stopping"); }

}  // namespace zv

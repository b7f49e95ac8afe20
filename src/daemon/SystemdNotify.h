#pragma once

// What zvud tells the service manager that started it: ready, reloading,
// stopping, and a status line for `systemctl status`. Each call is one datagram
// to the socket NOTIFY_SOCKET names, and does nothing when zvud was not started
// with one. Thread-safe: the calls share no state.

#include <cstdint>
#include <string>

#include "service/ZVUDataModuleUnit.h"

namespace zv {

// "publishing <folder>: <files> files, <bytes> bytes, port <port>".
std::string PublishingStatus(const std::string& folder, const TBuildReport& build, uint16_t port);

// The list is published and the port listens (after the first start and after
// each reload), with the status line.
void NotifyReady(const std::string& status);
// A reload begins: systemd waits for the next NotifyReady.
void NotifyReloading();
void NotifyStatus(const std::string& status);
void NotifyStopping();

}  // namespace zv

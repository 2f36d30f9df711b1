/*
 * Turns sd-bus results into PlatformError texts and keeps one connection per address, opened
 * lazily and reached by Use under its lock. The connection records the pid that opened it. After
 * fork, the child drops the inherited pointer without touching it and opens its own; a connection
 * that is no longer open is reopened on the next use.
 */
#include "platform/linux/bus_connection.h"

#include <unistd.h>

#include <cstring>

namespace kestrum::platform {

std::string TBusError::Text(int result) const {
  // sd-bus results are negative errno values; the peer's message is used instead when the error
  // carries one.
  if (sd_bus_error_is_set(&Value) && Value.message != nullptr) return Value.message;
  return std::strerror(result < 0 ? -result : result);
}

void ThrowOnBusError(int result, const TBusError& error, const std::string& what) {
  if (result < 0) throw PlatformError(what + ": " + error.Text(result));
}

TBusConnection::TBusConnection(std::string address) : FAddress(std::move(address)) {}

TBusConnection::~TBusConnection() { Close(); }

void TBusConnection::Close() {
  if (FBus == nullptr) return;
  // A connection inherited through fork must not be flushed or closed by the child.
  if (FOwner == getpid()) {
    // flush_close_unref sends anything still queued, then closes and releases the connection.
    sd_bus_flush_close_unref(FBus);
  }
  FBus = nullptr;
}

sd_bus* OpenBus(const std::string& address) {
  sd_bus* bus = nullptr;
  int result = 0;
  if (address.empty()) {
    result = sd_bus_open_system(&bus);
  } else {
    result = sd_bus_new(&bus);
    if (result >= 0) result = sd_bus_set_address(bus, address.c_str());
    // Marking the connection as a bus client makes sd_bus_start perform the Hello exchange with
    // the bus.
    if (result >= 0) result = sd_bus_set_bus_client(bus, 1);
    if (result >= 0) result = sd_bus_start(bus);
    // A failure after sd_bus_new still holds the half-set-up connection, which is released here
    // before raising.
    if (result < 0 && bus != nullptr) {
      sd_bus_unref(bus);
      bus = nullptr;
    }
  }
  if (result < 0) {
    throw PlatformError("Cannot connect to the " + std::string(address.empty() ? "system bus" : "bus " + address) +
                        ": " + std::strerror(-result));
  }
  return bus;
}

sd_bus* TBusConnection::Open() {
  // A connection inherited through fork, or one that is no longer open, is dropped so that a fresh
  // one is opened below.
  if (FBus != nullptr && (FOwner != getpid() || !sd_bus_is_open(FBus))) Close();
  if (FBus != nullptr) return FBus;
  FBus = OpenBus(FAddress);
  // Recording the opening pid is what lets Close and Open tell an inherited connection from their
  // own.
  FOwner = getpid();
  return FBus;
}

}  // namespace kestrum::platform

#pragma once
// One D-Bus connection, opened on first use and shared by the calls of one
// backend family. sd-bus connections are not thread-safe, so every use holds the
// connection's lock; a connection inherited through fork is unusable, so a child
// opens its own.
#include <sys/types.h>

#include <systemd/sd-bus.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/types.h"

namespace kestrum::platform {

struct TBusMessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using TBusMessagePtr = std::unique_ptr<sd_bus_message, TBusMessageUnref>;

// An sd_bus_error freed at the end of its scope.
struct TBusError {
  sd_bus_error Value = SD_BUS_ERROR_NULL;
  TBusError() = default;
  TBusError(const TBusError&) = delete;
  TBusError& operator=(const TBusError&) = delete;
  ~TBusError() { sd_bus_error_free(&Value); }
  sd_bus_error* Ptr() { return &Value; }
  bool Is(const char* name) const { return sd_bus_error_has_name(&Value, name); }
  // The peer's message, else the text of the errno value.
  std::string Text(int result) const;
};

class TBusConnection {
 public:
  // address: a D-Bus address ("unix:path=..."); empty means the system bus.
  explicit TBusConnection(std::string address);
  ~TBusConnection();
  TBusConnection(const TBusConnection&) = delete;
  TBusConnection& operator=(const TBusConnection&) = delete;

  // Runs use(sd_bus*) with the open connection under the lock. Raises
  // PlatformError when the bus cannot be reached.
  template <typename F>
  decltype(auto) Use(F&& use) {
    std::lock_guard lock(FLock);
    return use(Open());
  }

  const std::string& Address() const { return FAddress; }

 private:
  sd_bus* Open();
  void Close();

  std::string FAddress;
  std::mutex FLock;
  sd_bus* FBus = nullptr;
  pid_t FOwner = 0;
};

// Opens a connection of its own to the bus at address (empty: the system bus).
// Raises PlatformError with the reason when the bus cannot be reached.
sd_bus* OpenBus(const std::string& address);

// Raises PlatformError("<what>: <text>") for a negative sd-bus result.
void ThrowOnBusError(int result, const TBusError& error, const std::string& what);

}  // namespace kestrum::platform

#pragma once
// A private D-Bus with a python3-dbusmock template on it (logind, systemd), so
// that the backends' bus code runs against a fake peer instead of the machine's.
//
//   if (auto missing = TDBusMock::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
//   TDBusMock mock("logind");
//   mock.Call("/org/freedesktop/login1", kMockInterface, "AddSession", "ssusb", "c1", "seat0", 1000u, "alice", 1);
//   TLogindBus logind(mock.Address());
#include <sys/types.h>

#include <systemd/sd-bus.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_root.h"

namespace kestrum::testing {

inline constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";

class TDBusMock {
 public:
  // Empty when dbus-daemon and python3-dbusmock are there; else what is missing,
  // the reason for a test to skip.
  static std::string MissingTools();

  // Starts the bus and the template ("logind", "systemd"; "firewalld" is the
  // project's own, in tests/fixtures/dbusmock) and waits until the
  // template owns its name. The bus listens on socketPath when one is given (a
  // test may point a client there before the bus exists), else in a folder of
  // its own. Raises std::runtime_error on failure.
  explicit TDBusMock(std::string_view templateName, std::string socketPath = {});
  ~TDBusMock();
  TDBusMock(const TDBusMock&) = delete;
  TDBusMock& operator=(const TDBusMock&) = delete;

  // The bus address for the backends' constructors.
  const std::string& Address() const { return FAddress; }
  // The bus name of the template ("org.freedesktop.login1").
  const std::string& BusName() const { return FBusName; }

  // Calls a method of the mock with sd-bus's signature and arguments; raises
  // std::runtime_error with the peer's message on failure.
  template <typename... Args>
  void Call(const std::string& path, const std::string& interface, const std::string& method, const char* signature,
            Args... args) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int result = sd_bus_call_method(FBus, FBusName.c_str(), path.c_str(), interface.c_str(), method.c_str(),
                                          &error, nullptr, signature, args...);
    Check(result, &error, method);
  }

  // Sets a text or flag property of an object of the mock.
  void SetText(const std::string& path, const std::string& interface, const std::string& name, const std::string& value);
  void SetFlag(const std::string& path, const std::string& interface, const std::string& name, bool value);

  // The calls of one method the mock recorded on an object, each as its arguments
  // in text form (texts as they are, numbers in decimal, flags "true"/"false").
  std::vector<std::vector<std::string>> MethodCalls(const std::string& path, const std::string& method);
  void ClearCalls(const std::string& path);

  // Ends the template and leaves the bus up: the peer is gone, the bus is not.
  void StopTemplate();
  // Starts the template again (a peer that restarts), empty as at first.
  void StartTemplate();

  // What the mock wrote (for failure messages).
  std::string Log() const;

 private:
  static void Check(int result, sd_bus_error* error, const std::string& what);
  void Stop();
  void SpawnTemplate();

  std::string FTemplate;
  TempRoot FFolder;
  std::string FAddress;
  std::string FBusName;
  pid_t FDaemon = -1;
  pid_t FMock = -1;
  sd_bus* FBus = nullptr;
};

}  // namespace kestrum::testing

#pragma once
// One connection of the session monitor to logind's bus: the subscriptions, the
// baseline of the seats' active sessions, the shutdown delay lock, and the
// translation of logind's signals into the system's session and power events.
// Not thread-safe: the monitor's thread owns it once it is made.
#include <systemd/sd-bus.h>

#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/linux/logind.h"
#include "platform/sessions.h"

namespace kestrum::platform {

class TLogindWatch {
 public:
  // Connects and subscribes. Raises PlatformError when the bus cannot be reached.
  TLogindWatch(std::shared_ptr<TLogindBus> logind, TSessionMonitorCallbacks callbacks);
  ~TLogindWatch();
  TLogindWatch(const TLogindWatch&) = delete;
  TLogindWatch& operator=(const TLogindWatch&) = delete;

  // Delivers events until stop is requested; a lost connection is reported and
  // made again every reconnectInterval. No callback runs once stop is requested.
  void Run(std::stop_token token, std::chrono::milliseconds reconnectInterval);

 private:
  void Connect();
  void Disconnect();
  void Subscribe();
  void ReadActiveSessions();
  void TakeInhibitor();
  void ReleaseInhibitor();

  // Runs what arrived and waits for more or for the wake; false when the
  // connection is lost.
  bool ProcessAndWait(const std::stop_token& token);
  // Waits for the wake at most `interval`; true when stop was requested.
  bool WaitForStop(const std::stop_token& token, std::chrono::milliseconds interval);
  void Wake();

  static int OnSignal(sd_bus_message* message, void* watch, sd_bus_error* error);
  void OnManagerSignal(sd_bus_message* message);
  void OnSessionChanged(sd_bus_message* message);
  void OnSeatChanged(sd_bus_message* message);
  void SwitchActiveSession(const std::string& seatPath, const std::string& sessionId);
  // All properties of one interface of an object; raises PlatformError.
  logind::TProperties ReadAll(const char* path, const char* interface);

  void DeliverSession(int eventType, const std::string& sessionId);
  void DeliverPower(int eventType);
  void DeliverShutdown();

  std::shared_ptr<TLogindBus> FLogind;
  TSessionMonitorCallbacks FCallbacks;
  sd_bus* FBus = nullptr;
  int FWake = -1;       // eventfd that ends the wait when stop is requested
  int FInhibitor = -1;  // the shutdown delay lock while it is held
  std::stop_token FToken;
  std::map<std::string, std::string> FActiveSessions;  // seat object path -> logind id of its active session
};

}  // namespace kestrum::platform

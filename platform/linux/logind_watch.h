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
  // Connects and subscribes when it can; a bus that cannot be reached yet is
  // noticed and tried again by Run.
  TLogindWatch(std::shared_ptr<TLogindBus> logind, TSessionMonitorCallbacks callbacks);
  ~TLogindWatch();
  TLogindWatch(const TLogindWatch&) = delete;
  TLogindWatch& operator=(const TLogindWatch&) = delete;

  // Delivers events until stop is requested; a lost connection is noticed and
  // made again, first after reconnectInterval, then after twice the last pause
  // up to maxInterval. No callback runs once stop is requested.
  void Run(std::stop_token token, std::chrono::milliseconds reconnectInterval,
           std::chrono::milliseconds maxInterval = std::chrono::minutes(1));

  bool Connected() const { return FBus != nullptr; }

 private:
  void Connect();
  void Disconnect();
  void Subscribe();
  // What logind knows now: the seats' active sessions, every session and
  // whether it is interactive, and the shutdown delay lock. With `report`, the
  // sessions that came or went since the last look are delivered (a bus or
  // logind that was away meanwhile); without, they are the baseline.
  void TakeState(bool report);
  void ReadActiveSessions();
  void ReadSessions(bool report);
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
  void OnNameOwnerChanged(sd_bus_message* message);
  void OnSessionNew(const std::string& id, const char* path);
  void OnSessionChanged(sd_bus_message* message);
  void OnSeatChanged(sd_bus_message* message);
  void SwitchActiveSession(const std::string& seatPath, const std::string& sessionId);
  // All properties of one interface of an object; raises PlatformError.
  logind::TProperties ReadAll(const char* path, const char* interface);

  void DeliverSession(int eventType, const std::string& sessionId);
  void DeliverPower(int eventType);
  void DeliverShutdown();
  void Notice(const std::string& text);

  std::shared_ptr<TLogindBus> FLogind;
  TSessionMonitorCallbacks FCallbacks;
  sd_bus* FBus = nullptr;
  int FWake = -1;       // eventfd that ends the wait when stop is requested
  int FInhibitor = -1;  // the shutdown delay lock while it is held
  std::stop_token FToken;
  std::map<std::string, std::string> FActiveSessions;  // seat object path -> logind id of its active session
  // Every session logind listed or announced -> whether it is interactive. Only
  // interactive sessions give events; a session that becomes interactive later
  // (its type set after it began) gives its logon then.
  std::map<std::string, bool> FInteractive;
  bool FStateTaken = false;  // the sessions were read once: later reads report differences
};

}  // namespace kestrum::platform

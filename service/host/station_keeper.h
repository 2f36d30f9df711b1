#pragma once
// The station service module and the start-up that brings up logging and then
// hands over to the main service on the main thread.
#include <cstdint>
#include <memory>
#include <thread>

#include "common/service_utils.h"
#include "service/host/svc_mgr.h"

namespace kestrum {

inline constexpr const char* kServiceName = kStationServiceName;
inline constexpr const char* kServiceDisplayName = "Kestrum Guard Service";
inline constexpr const char* kServiceDescription = "Enables Kestrum server to control the workstation";

class TKestrumStationKeeper : public TService {
 public:
  explicit TKestrumStationKeeper(TServiceApplication& AOwner);
  void HandleSessionChange(int EventType, std::uint32_t SessionId) override;
  void HandlePowerEvent(int EventType) override;
};

class TProxyStationKeeper {
 public:
  static void ServiceAfterInstall(TService& Sender);
  static void ServiceStart(TService& Sender, bool& Started);
  static void ServiceStop(TService& Sender, bool& Stopped);
  static void SessionChanged(int EventType, std::uint32_t SessionId);
  static void PowerEvent(int EventType);
  // At process end: frees the main service, then the log controller and handlers.
  static void Finish();
};

}  // namespace kestrum

// The UI-module connector: StationDesk of every session, with the lock status,
// the banner list and the local link's port it needs.
#include "service/host/main_service.h"

namespace kestrum {

void TMainService::CreateUIModuleConnector() {
  TUIModuleConnectorContext connector;
  CreateBannerCache(connector);
  connector.Sessions = FUserSessions.get();
  connector.SupportMultipleSessions = FSupportMultipleSessions;
  connector.ListenerPort = [this] { return LocalLinkPort(); };
  connector.ServiceListening = [this] { return !FSeams.LocalLinkListens || FSeams.LocalLinkListens(); };
  connector.LockedStatus = [this](std::uint32_t SessionId) { return SessionLockedStatus(SessionId); };
  connector.Tampered = [this](std::uint32_t SessionId, const std::string& AReason) {
    LockTampered(SessionId, AReason);
  };
  FUIModuleConnector = std::make_unique<TUIModuleConnector>(std::move(connector));
}

}  // namespace kestrum

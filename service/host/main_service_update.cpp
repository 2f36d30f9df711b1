// The lab server's update orders: the update manager, its hook in the control
// state, its start-up check and its stop; and the warning of a server address
// without TLS, which exposes the connection password and gets no updates.
#include "common/logger.h"
#include "common/logger_handlers.h"
#include "common/server_uri.h"
#include "common/utils.h"
#include "platform/folders.h"
#include "service/host/main_service.h"

namespace kestrum {

void TMainService::WarnOfPlainHttpServer() {
  // Once per start, where an administrator looks: the station log and the journal.
  if (const std::optional<std::string> warning = PlainHttpServerWarning(FSettings->ServerUrl())) {
    TLogger::Warning(*warning);
    ReportToEventLog(*warning);
  }
}

void TMainService::CreateUpdateManager(TApplicationStateContext& AState) {
  TUpdateContext context;
  context.Folder = GetDataFolder() + "Update";
  context.ProgramFolder = platform::Folders::ProgramFolder();
  context.UpdateURL = [this] { return FSettings->UpdateURL(); };
  context.AddUpdateEvent = [this](const std::string& AId, const std::string& AFile, const std::string& AError,
                                  bool AState) {
    FGuardEvents->AddUpdateEvent(AId, AFile, AError, AState);
    FEvent.SetEvent();
  };
  context.SocketErrorPauseMs = [this] { return JitterInterval(FSettings->IMAlivePeriod()); };
  FUpdateManager = std::make_unique<TUpdateManager>(std::move(context));
  AState.ProcessUpdate = [this](const pugi::xml_node& AUpdate) { FUpdateManager->LoadFromXML(AUpdate); };
}

void TMainService::LoadUpdatesFromDisk() {
  try {
    FUpdateManager->LoadFromDisk();
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("Update check at start failed - ") + e.what());
  }
}

void TMainService::StopUpdates() {
  if (FUpdateManager) FUpdateManager->Stop();
}

}  // namespace kestrum

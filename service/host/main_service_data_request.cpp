// The main service's cached accounts: the custom-logon decision at creation and
// the thread that fetches "more.data" from the lab server.
#include "common/logger.h"
#include "service/host/main_service.h"
#include "service/serverlink/cached_accounts.h"

namespace kestrum {

bool TMainService::CustomLogonInForce() const {
  if (!FAuthorize->IsPresent()) return false;
  // The lab server may switch the login window off for this station.
  TCachedAccounts accounts;
  accounts.LoadFromDisk();
  return !accounts.DisableLoginWindow();
}

void TMainService::StartDataRequestThread() {
  if (!TDataRequestThread::IsStartThreadInService(FCustomAuthentificationEnabled)) return;
  if (!FDataRequestThread) FDataRequestThread = std::make_unique<TDataRequestThread>(*FSettings);
  FDataRequestThread->Start();
}

void TMainService::StopDataRequestThread() {
  if (!FDataRequestThread) return;
  try {
    FDataRequestThread->Stop();
  } catch (const std::exception& e) {
    TLogger::Fine(std::string("Can not stop the data request thread - ") + e.what());
  }
}

}  // namespace kestrum

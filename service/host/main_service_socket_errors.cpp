// The main service's watchdog of connection resets: started with the service's
// creation, fed by every reset of an exchange with the lab server, cleared by
// every successful one (the ping loop's ResetSocketErrors).
#include "common/communication.h"
#include "service/host/main_service.h"
#include "service/host/socket_error_counter.h"

namespace kestrum {

void TMainService::CreateSocketErrorCounter() {
  T10054SocketError::Instance().Start();
  TCommunicationModule::SetSocketErrorHandler(
      [](int ASystemError) { T10054SocketError::Instance().HandleException(ASystemError); });
}

void TMainService::ResetSocketErrors() { T10054SocketError::Instance().Reset(); }

void TMainService::ReleaseSocketErrorCounter() {
  // After the workers that talk to the server have ended.
  TCommunicationModule::SetSocketErrorHandler({});
  T10054SocketError::ReleaseInstance();
}

}  // namespace kestrum

// A UI module's requests to the service over the local link, as the service
// takes them from the session's StationDesk: decrypted with the session's key,
// parsed, and each request of the catalogue read and answered.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/local_link.h"
#include "common/settings.h"
#include "fuzz/fuzz_support.h"
#include "service/control/locker.h"
#include "service/localserver/ui_module_connector.h"
#include "service/localserver/ui_request.h"

namespace {

using namespace kestrum;

struct TService {
  TSettings Settings;
  TLocker Console;
  std::unique_ptr<TUIModuleConnector> Connector;
  std::unique_ptr<TUIRequestHandler> Handler;
  TBytes Key;

  TService() {
    fuzz::WriteMachineFile("sim/sessions.json", R"([{"id": 2, "domain": "LAB", "user": "alice", "state": "active"}])");
    Settings.SetMachineName("LAB-07");
    Settings.SetPasswordHash("c3RhdGlvbi1zZWNyZXQ=");
    TUIModuleConnectorContext connector;
    connector.ProgramPath = fuzz::MachinePath() + "/opt/kestrum/stationdesk";
    connector.ListenerPort = [] { return 8087; };
    connector.PortWait = std::chrono::milliseconds(1);
    Connector = std::make_unique<TUIModuleConnector>(std::move(connector));
    Connector->UserLogin(2, true);
    Key = Connector->SessionKey(2).value_or(TBytes(locallink::kLinkKeySize, 0));
    TUIRequestContext context;
    context.Connector = Connector.get();
    context.Settings = &Settings;
    context.ConsoleLocker = &Console;
    context.ReplyDelay = std::chrono::milliseconds(0);
    Handler = std::make_unique<TUIRequestHandler>(std::move(context));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  fuzz::PrepareProcess();
  static TService service;
  service.Handler->DoHandleUIModuleRequest(2, fuzz::CipherInput(AData, ASize, service.Key));
  service.Handler->WaitForPendingTasks();
  return 0;
}

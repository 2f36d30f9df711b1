#include "service/host/station_keeper.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <mutex>

#include "common/file_log_controller.h"
#include "common/logger.h"
#include "common/logger_handlers.h"
#include "common/ts_utils.h"
#include "common/utils.h"
#include "platform/diagnostics.h"
#include "platform/platform.h"
#include "service/host/main_service.h"
#include "service/host/restart_handler.h"
#include "service/localserver/ui_module_connector.h"

namespace kestrum {

namespace {

// What the start-up creates lives until the process ends.
struct TStartupState {
  std::unique_ptr<TFileLoggerHandler> FileLog;
  std::unique_ptr<TFileLogControllerThread> LogController;
  std::unique_ptr<TEventLogLoggerHandler> EventLog;
  std::unique_ptr<TRestartLoggerHandler> Restart;
  std::thread Bootstrap;
  TServiceApplication* Application = nullptr;
};
TStartupState gStartup;
std::mutex gBootstrapLock;

int ReadMaxFileLogSize() {
  try {
    return TUtils::ReadIntegerRegistryKey("MaxFileLogSize");
  } catch (const std::exception&) {
    return 0;
  }
}

void JoinBootstrap() {
  std::lock_guard lock(gBootstrapLock);
  if (gStartup.Bootstrap.joinable()) gStartup.Bootstrap.join();
}

}  // namespace

TKestrumStationKeeper::TKestrumStationKeeper(TServiceApplication& AOwner) : TService(AOwner, kServiceName) {
  gStartup.Application = &AOwner;
  SetDisplayName(kServiceDisplayName);
  Description = kServiceDescription;
  SetAllowPause(false);
  AfterInstall = &TProxyStationKeeper::ServiceAfterInstall;
  SetOnStart(&TProxyStationKeeper::ServiceStart);
  SetOnStop(&TProxyStationKeeper::ServiceStop);
  StopPostArguments = {"-RELEASECONSOLE"};
  // The session notifications start before the main service exists; they must
  // already know which sessions are the station's users.
  TTSUtils::ApplyInteractiveRule(TTSUtils::GetStationType());
}

void TKestrumStationKeeper::HandleSessionChange(int EventType, std::uint32_t SessionId) {
  TProxyStationKeeper::SessionChanged(EventType, SessionId);
}

void TKestrumStationKeeper::HandlePowerEvent(int EventType) { TProxyStationKeeper::PowerEvent(EventType); }

void TProxyStationKeeper::ServiceAfterInstall(TService& /*Sender*/) {
  // The unit file carries the description and the restart-for-ever failure
  // actions from the moment it is written. The lock screen's own account is
  // made here: StationDesk never runs as the student it locks out.
  const std::string account = DeskAccount();
  std::string error;
  if (!platform::Current().Accounts().EnsureSystemAccount(account, error)) {
    const std::string text = "The lock screen's account " + account + " could not be made: " + error +
                             ". Make it (a system account without login) or name another in \"StationDeskAccount\"";
    std::cerr << text << std::endl;
    TLogger::Warning(text);
  }
}

void TProxyStationKeeper::ServiceStart(TService& Sender, bool& /*Started*/) {
  platform::SetDiagnosticSink([](std::string_view text) { TLogger::Warning(text); });
  gStartup.FileLog = std::make_unique<TFileLoggerHandler>(logFinest, ReadMaxFileLogSize(), GetDataFolder() + "Logs/ks.log");
  // With "loglevel" set the file log is on from the first line, not only from the
  // controller's first polling pass.
  try {
    const int level = TUtils::ReadIntegerRegistryKey("loglevel");
    if (level != -1) {
      gStartup.FileLog->SetLevel(level);
      gStartup.FileLog->SetActive(true);
      TLogger::SetMainLevel(std::max(level, static_cast<int>(logInfo)));
    }
  } catch (const std::exception&) {
  }
  gStartup.LogController = std::make_unique<TFileLogControllerThread>(gStartup.FileLog.get());
  gStartup.EventLog = std::make_unique<TEventLogLoggerHandler>(logThrowing, "Kestrum Guard");
  gStartup.EventLog->SetActive(true);
  gStartup.Restart =
      std::make_unique<TRestartLoggerHandler>(logThrowing, TRestartLoggerHandler::DefaultHelper(), kServiceName);
  gStartup.Restart->SetActive(true);

  // At system shutdown the server only hears that the station turns off.
  Sender.SetSystemShutdownHandler([] {
    if (auto* service = TMainService::Existing()) service->SendStopSignal();
  });

  std::lock_guard lock(gBootstrapLock);
  gStartup.Bootstrap = std::thread([] {
    try {
      gStartup.Application->MainThread().Synchronize([] {
        auto& service = TMainService::Instance();
        service.SetFileLogControllerThread(gStartup.LogController.get());
        service.SetSynchronizer([](std::function<void()> task) {
          gStartup.Application->MainThread().Synchronize(std::move(task));
        });
        service.Start();
      });
    } catch (const std::exception& e) {
      TLogger::Severe(std::string("Service start failed - ") + e.what());
    }
  });
}

void TProxyStationKeeper::ServiceStop(TService& /*Sender*/, bool& /*Stopped*/) {
  // A worker failing while the service stops must not turn the stop into a restart.
  if (gStartup.Restart) gStartup.Restart->SetActive(false);
  // A stop that arrives during start-up waits until the start has finished.
  JoinBootstrap();
  if (auto* service = TMainService::Existing()) service->Stop();
}

void TProxyStationKeeper::SessionChanged(int EventType, std::uint32_t SessionId) {
  if (auto* service = TMainService::Existing()) {
    service->SessionChanged(EventType, SessionId);
  } else {
    TLogger::Fine(fmt::format("Session event {} for session {} before the service was created", EventType, SessionId));
  }
}

void TProxyStationKeeper::PowerEvent(int EventType) {
  if (auto* service = TMainService::Existing()) service->PowerEvent(EventType);
}

void TProxyStationKeeper::Finish() {
  JoinBootstrap();
  TMainService::ReleaseInstance();
  gStartup.LogController.reset();
  gStartup.Restart.reset();
  gStartup.EventLog.reset();
  gStartup.FileLog.reset();
  platform::SetDiagnosticSink({});
}

}  // namespace kestrum

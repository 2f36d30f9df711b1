// The real backend: each family over the system's own interfaces. Bus
// connections are opened on first use, so a machine without a system bus (a
// container, a test root) can still create the backend and use the rest.
#include <memory>

#include "platform/linux/dpkg_version_info.h"
#include "platform/linux/journal_event_log.h"
#include "platform/linux/linux_accounts.h"
#include "platform/linux/linux_exec_guard.h"
#include "platform/linux/linux_firewall.h"
#include "platform/linux/linux_processes.h"
#include "platform/linux/linux_system_info.h"
#include "platform/linux/logind.h"
#include "platform/linux/logind_session_monitor.h"
#include "platform/linux/systemd_service_control.h"
#include "platform/linux/vt_switch.h"
#include "platform/platform.h"
#include "platform/text_key_store.h"

namespace kestrum::platform {

namespace {

// Owns one object per platform family and hands out references to them. Members are built in
// declaration order, so each that takes another is declared after it: FTerminalServices after
// FAccounts and FLogind, FProcesses after FTerminalServices.
class TLinuxPlatform : public IPlatform {
 public:
  // The census sessions get an aliasing shared_ptr that points at FLogind's SessionIds but shares
  // ownership of the whole TLogindBus, so the map lives as long as FProcesses or FExecGuard hold
  // it. An empty bus address means the system bus for FFirewall.
  explicit TLinuxPlatform(Folders folders)
      : FFolders(std::move(folders)),
        FKeyStore(FFolders.KeyStoreFile()),
        FSystemInfo(FFolders),
        FServiceControl(FFolders, ""),
        FLogind(std::make_shared<TLogindBus>(std::string())),
        FTerminalServices(FLogind, FAccounts),
        FPower(FLogind),
        FProcesses(LogindCensusSessions(std::shared_ptr<TSessionIdMap>(FLogind, &FLogind->SessionIds)),
                   FTerminalServices),
        FVersionInfo(TDpkgVersionInfo::DpkgFolder(FFolders)),
        FFirewall(FFolders, ""),
        FExecGuard(LogindCensusSessions(std::shared_ptr<TSessionIdMap>(FLogind, &FLogind->SessionIds))),
        FSessionMonitor(FLogind) {}

  std::string_view Name() const override { return "linux"; }
  const Folders& GetFolders() const override { return FFolders; }
  IKeyStore& KeyStore() override { return FKeyStore; }
  ISystemInfo& SystemInfo() override { return FSystemInfo; }
  IAccounts& Accounts() override { return FAccounts; }
  IServiceControl& ServiceControl() override { return FServiceControl; }
  ITerminalServices& TerminalServices() override { return FTerminalServices; }
  ISessionMonitor& SessionMonitor() override { return FSessionMonitor; }
  IPower& Power() override { return FPower; }
  IEventLog& EventLog() override { return FEventLog; }
  IProcesses& Processes() override { return FProcesses; }
  IVersionInfo& VersionInfo() override { return FVersionInfo; }
  IConsoleSwitch& ConsoleSwitch() override { return FVtSwitch; }
  IScreenGrab& ScreenGrab() override { return FScreenGrab; }
  IFirewall& Firewall() override { return FFirewall; }
  IExecGuard& ExecGuard() override { return FExecGuard; }

 private:
  Folders FFolders;
  TTextKeyStore FKeyStore;
  TLinuxSystemInfo FSystemInfo;
  TLinuxAccounts FAccounts;
  TSystemdServiceControl FServiceControl;
  std::shared_ptr<TLogindBus> FLogind;
  TLogindTerminalServices FTerminalServices;
  TLogindPower FPower;
  TJournalEventLog FEventLog;
  TX11DesktopGrab FScreenGrab;
  TLinuxProcesses FProcesses;
  TDpkgVersionInfo FVersionInfo;
  TVtSwitch FVtSwitch;
  TLinuxFirewall FFirewall;
  TLinuxExecGuard FExecGuard;
  // Last, so that it ends before anything its callbacks reach is gone.
  TLogindSessionMonitor FSessionMonitor;
};

}  // namespace

// The folders are moved through to the platform, which keeps them as FFolders.
std::unique_ptr<IPlatform> CreateLinuxPlatform(Folders folders) {
  return std::make_unique<TLinuxPlatform>(std::move(folders));
}

}  // namespace kestrum::platform

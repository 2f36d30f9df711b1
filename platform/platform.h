#pragma once
// One backend object holds the implementation of every platform family.
// KESTRUM_PLATFORM chooses it: "linux" (default) or "sim".
#include <memory>
#include <string>
#include <string_view>

#include "platform/accounts.h"
#include "platform/console_switch.h"
#include "platform/event_log.h"
#include "platform/exec_guard.h"
#include "platform/firewall.h"
#include "platform/folders.h"
#include "platform/key_store.h"
#include "platform/power.h"
#include "platform/processes.h"
#include "platform/screen_grab.h"
#include "platform/service_control.h"
#include "platform/sessions.h"
#include "platform/system_info.h"
#include "platform/version_info.h"

namespace kestrum::platform {

class IPlatform {
 public:
  virtual ~IPlatform() = default;
  virtual std::string_view Name() const = 0;
  virtual const Folders& GetFolders() const = 0;
  virtual IKeyStore& KeyStore() = 0;
  virtual ISystemInfo& SystemInfo() = 0;
  virtual IAccounts& Accounts() = 0;
  virtual IServiceControl& ServiceControl() = 0;
  virtual ITerminalServices& TerminalServices() = 0;
  virtual ISessionMonitor& SessionMonitor() = 0;
  virtual IPower& Power() = 0;
  virtual IEventLog& EventLog() = 0;
  // Both backends have these; a stand-in backend of a test that has no use for
  // them need not, and raises PlatformError when asked.
  virtual IProcesses& Processes();
  virtual IVersionInfo& VersionInfo();
  virtual IConsoleSwitch& ConsoleSwitch();
  // The desktop of the display this process was started on.
  virtual IScreenGrab& ScreenGrab();
  // The inbound rules of the machine's firewall.
  virtual IFirewall& Firewall();
  // The answer to every start of a program on the watched filesystems.
  virtual IExecGuard& ExecGuard();
};

std::unique_ptr<IPlatform> CreateLinuxPlatform(Folders folders);
std::unique_ptr<IPlatform> CreateSimPlatform(Folders folders);
// By name ("linux" or "sim"); raises PlatformError for any other name.
std::unique_ptr<IPlatform> CreatePlatform(std::string_view name, Folders folders);

// The process-wide backend, the stand-in for the operating system itself. Made
// from KESTRUM_PLATFORM and KESTRUM_ROOT on first use unless a program or test
// installed one before.
IPlatform& Current();
// Replaces the process-wide backend (programs at start, tests); returns the old one.
std::unique_ptr<IPlatform> SetCurrent(std::unique_ptr<IPlatform> platform);

}  // namespace kestrum::platform

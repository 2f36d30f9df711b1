// The simulated station: the operating system's part played by files below
// $KESTRUM_ROOT/sim/ that tests write and read (ARCHITECTURE.md lists them).
#include <memory>

#include "platform/platform.h"
#include "platform/sim/sim_exec_guard.h"
#include "platform/sim/sim_files.h"
#include "platform/sim/sim_processes.h"
#include "platform/sim/sim_screen_grab.h"
#include "platform/sim/sim_services.h"
#include "platform/sim/sim_session_monitor.h"
#include "platform/sim/sim_sessions.h"
#include "platform/sim/sim_station.h"
#include "platform/text_key_store.h"

namespace kestrum::platform {

namespace {

using sim::AppendAction;

// Reboot and power-off only append an action line; the result tells whether the line was written.
class TSimPower final : public IPower {
 public:
  explicit TSimPower(const Folders& folders) : FFolders(folders) {}
  bool Reboot() override { return AppendAction(FFolders, {{"action", "restart"}}); }
  bool PowerOff() override { return AppendAction(FFolders, {{"action", "shutdown"}}); }

 private:
  const Folders& FFolders;
};

// Recorded as {"action":"console_switch","locked":true|false}.
class TSimConsoleSwitch final : public IConsoleSwitch {
 public:
  explicit TSimConsoleSwitch(const Folders& folders) : FFolders(folders) {}
  // True only when the action line was written.
  bool SetSwitchLocked(bool locked) override {
    return AppendAction(FFolders, {{"action", "console_switch"}, {"locked", locked}});
  }

 private:
  const Folders& FFolders;
};

// Recorded as {"action":"firewall","port":N} at every call.
class TSimFirewall final : public IFirewall {
 public:
  explicit TSimFirewall(const Folders& folders) : FFolders(folders) {}
  // Nothing is kept between calls, so each successful write reports Added; only a failed write
  // gives Failed.
  TFirewallOutcome AllowPort(int port) override {
    if (!AppendAction(FFolders, {{"action", "firewall"}, {"port", port}})) {
      return {TFirewallOutcome::TKind::Failed, "sim", "The action could not be recorded."};
    }
    return {TFirewallOutcome::TKind::Added, "sim", ""};
  }

 private:
  const Folders& FFolders;
};

// Writes each event as one line of sim/eventlog.jsonl; errors carry no "type" field, information
// events carry "type":"information".
class TSimEventLog final : public IEventLog {
 public:
  // The path is computed once, at construction.
  explicit TSimEventLog(const Folders& folders) : FPath(folders.SimFolder() + "eventlog.jsonl") {}
  void ReportError(std::string_view source, std::uint32_t eventId, std::string_view text) override {
    Append(source, eventId, text, nullptr);
  }
  void ReportInformation(std::string_view source, std::uint32_t eventId, std::string_view text) override {
    Append(source, eventId, text, "information");
  }

 private:
  void Append(std::string_view source, std::uint32_t eventId, std::string_view text, const char* type) {
    nlohmann::ordered_json line;
    line["source"] = std::string(source);
    line["id"] = eventId;
    line["text"] = std::string(text);
    if (type != nullptr) line["type"] = type;
    sim::AppendJsonLine(FPath, line);  // the event log swallows its own failures
  }

  std::string FPath;
};

// Owns one object of each simulated family and hands out references to them. Members are built in
// declaration order. For that reason FStation and FProcessFile come before the families built from
// them, and FAccounts and FSessions come before FProcesses, which takes both.
class TSimPlatform final : public IPlatform {
 public:
  // The Folders value is moved into FFolders, and the families reference that member, so the
  // caller's object may go away after construction.
  explicit TSimPlatform(Folders folders)
      : FFolders(std::move(folders)),
        FKeyStore(FFolders.KeyStoreFile()),
        FStation(sim::MakeStationFile(FFolders)),
        FSystemInfo(*FStation),
        FAccounts(FFolders, *FStation),
        FServices(FFolders),
        FSessions(FFolders, *FStation),
        FSessionMonitor(FFolders),
        FPower(FFolders),
        FEventLog(FFolders),
        FProcessFile(sim::MakeProcessFile(FFolders)),
        FProcesses(FFolders, *FProcessFile, FAccounts, FSessions),
        FVersionInfo(*FProcessFile) {}

  // Each accessor returns a reference to a member; it stays valid as long as the platform object
  // lives.
  std::string_view Name() const override { return "sim"; }
  const Folders& GetFolders() const override { return FFolders; }
  IKeyStore& KeyStore() override { return FKeyStore; }
  ISystemInfo& SystemInfo() override { return FSystemInfo; }
  IAccounts& Accounts() override { return FAccounts; }
  IServiceControl& ServiceControl() override { return FServices; }
  ITerminalServices& TerminalServices() override { return FSessions; }
  ISessionMonitor& SessionMonitor() override { return FSessionMonitor; }
  IPower& Power() override { return FPower; }
  IEventLog& EventLog() override { return FEventLog; }
  IProcesses& Processes() override { return FProcesses; }
  IVersionInfo& VersionInfo() override { return FVersionInfo; }
  IConsoleSwitch& ConsoleSwitch() override { return FConsoleSwitch; }
  IScreenGrab& ScreenGrab() override { return FScreenGrab; }
  IFirewall& Firewall() override { return FFirewall; }
  IExecGuard& ExecGuard() override { return FExecGuard; }

 private:
  // Declared first: the families below keep a reference to it.
  const Folders FFolders;
  TTextKeyStore FKeyStore;
  // The station file is held by pointer and shared by system info, accounts and sessions; they all
  // read through one TJsonFile, so they share one cached parse.
  std::unique_ptr<sim::TStationFile> FStation;
  sim::TSimSystemInfo FSystemInfo;
  sim::TSimAccounts FAccounts;
  sim::TSimServiceControl FServices;
  sim::TSimTerminalServices FSessions;
  sim::TSimSessionMonitor FSessionMonitor;
  TSimPower FPower;
  TSimEventLog FEventLog;
  // Shared in the same way by FProcesses and FVersionInfo.
  std::unique_ptr<sim::TProcessFile> FProcessFile;
  sim::TSimProcesses FProcesses;
  sim::TSimVersionInfo FVersionInfo;
  // These four use default member initializers instead of the constructor's list; they still
  // follow FFolders in declaration order, so the reference they take is already built.
  sim::TSimScreenGrab FScreenGrab{FFolders};
  TSimConsoleSwitch FConsoleSwitch{FFolders};
  TSimFirewall FFirewall{FFolders};
  sim::TSimExecGuard FExecGuard{FFolders};
};

}  // namespace

// The platform is handed to the caller by unique_ptr; the families' references to FFolders stay
// valid because the object itself is never moved.
std::unique_ptr<IPlatform> CreateSimPlatform(Folders folders) {
  return std::make_unique<TSimPlatform>(std::move(folders));
}

}  // namespace kestrum::platform

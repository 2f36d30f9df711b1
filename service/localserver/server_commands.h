#pragma once
// The lab server's commands to the station (over the command port and the
// websocket alike): each command of the catalogue read from the request
// document, carried out through what the service gives it, and answered with a
// "response" document.
//
// Every effect goes through the context, so the catalogue can be driven without
// the whole service; the service's power, logoff and process actions are its
// own, never a UI module's.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "common/date_time.h"
#include "common/locked_status.h"
#include "platform/types.h"
#include "service/appcontrol/process_info.h"
#include "service/appcontrol/process_template.h"

namespace kestrum {

// The session a command addresses: on a multi-session station the one with a
// positive "session_id", else the one of "hostname"; elsewhere none.
struct TCommandTarget {
  std::string Hostname;
  int SessionId = -1;
  bool Given() const { return !Hostname.empty() || SessionId > 0; }
};

struct TServerCommandContext {
  bool MultiSession = false;
  // The protocol version agreed with the lab server ("2.2" and later get the
  // station's time in every answer).
  std::function<std::string()> PacketVersion;

  // Power and logoff, as the service carries them out; false when refused.
  std::function<bool()> ShutdownComputer;
  std::function<bool()> RestartComputer;
  std::function<bool(std::uint32_t ASessionId)> LogOffSession;
  // The interactive user's logoff on a single-session station.
  std::function<bool()> LogOffConsole;
  // The logged-on user of the station's events ("" for nobody).
  std::function<std::string()> LoggedInUserName;
  // The multi-session entry a target names, nullopt when there is none.
  std::function<std::optional<std::uint32_t>(const TCommandTarget& ATarget)> FindSession;

  // Screenshots: the session's UI module first, then the service's own capture.
  std::function<bool()> InteractiveUserPresent;
  std::function<bool(int AWidth, int AHeight, bool ANative, const std::string& AStamp, const TCommandTarget& ATarget,
                     TBytes& APicture)>
      UIScreenshot;
  std::function<std::optional<TBytes>(int AWidth, int AHeight, const std::string& APacketVersion,
                                      const std::string& AStamp)>
      OwnScreenshot;

  // Messages.
  std::function<bool()> CustomAuthentication;
  std::function<bool()> SessionLimitEnabled;
  std::function<void(const std::string& AText, const std::string& ATitle, const TCommandTarget& ATarget)>
      ShowMessage;
  std::function<bool(const std::string& AText, const std::string& ATitle, const TCommandTarget& ATarget,
                     TDateTime AExpiresUtc, const std::string& AId)>
      SendEmergencyMessage;
  std::function<void(const std::string& AId, const TCommandTarget& ATarget)> CancelEmergencyMessage;
  std::function<bool(const std::string& AText, const TCommandTarget& ATarget)> MessageLogout;
  // The universal time now (tests set it).
  std::function<TDateTime()> NowUtc;

  // Processes: the census, and stopping one user process by its census entry.
  std::function<std::vector<TProcessInfo>()> GetProcessList;
  std::function<bool(const TProcessInfo& AProcess)> ProcessTerminate;
  // The process list and version cache in the log (a main log level above 5).
  std::function<void(std::vector<TProcessInfo>& AProcesses)> DumpProcesses;

  // Diagnostics.
  std::function<void(int ALevel)> SetLogLevel;
  std::function<std::string()> ComputerInfo;
  std::function<std::optional<std::string>()> DiskVideocardInfo;
  std::function<std::vector<std::string>()> PciMacAddresses;
  std::function<std::string()> ServerMacAddress;
  // The zipped logs; AComplete false when a log that is there was left out.
  std::function<TBytes(bool& AComplete)> ClientLogs;

  // "remote_login": true when the user was signed on.
  std::function<bool(const std::string& ALogin, bool AForced)> RemoteLogin;

  // "set_state": the control state applied as a command, and the station's
  // active state appended to an element.
  std::function<void(const pugi::xml_node& AControlState)> ApplyControlState;
  std::function<void(pugi::xml_node AParent)> CollectActiveState;
  // "set_state_ts": the addressed session's locker set; false without one.
  std::function<bool(const TCommandTarget& ATarget, TLockedStatus AStatus)> SetSessionLocked;
};

class TServerCommands {
 public:
  static constexpr const char* kTitle = "Kestrum System";
  static constexpr const char* kShutDownByAdministrator = "Application \"{}\" has been shut down by Administrator";

  explicit TServerCommands(TServerCommandContext AContext);

  // The answer text of one command document (a root other than "response");
  // raises for a missing required child, which the caller answers with nothing.
  std::string Handle(const pugi::xml_document& ARequest);

 private:
  using TCommand = void (TServerCommands::*)(const pugi::xml_node& ARequest, const TCommandTarget& ATarget,
                                            pugi::xml_node AAnswer);
  static std::optional<TCommand> Find(const std::string& AName);

  void ShutdownStation(const pugi::xml_node&, const TCommandTarget&, pugi::xml_node AAnswer);
  void RestartStation(const pugi::xml_node&, const TCommandTarget&, pugi::xml_node AAnswer);
  void LogoutStation(const pugi::xml_node&, const TCommandTarget& ATarget, pugi::xml_node AAnswer);
  void GetScreenShot(const pugi::xml_node& ARequest, const TCommandTarget& ATarget, pugi::xml_node AAnswer);
  void ShowMessage(const pugi::xml_node& ARequest, const TCommandTarget& ATarget, pugi::xml_node AAnswer);
  void CancelMessage(const pugi::xml_node& ARequest, const TCommandTarget& ATarget, pugi::xml_node AAnswer);
  void GetAllActiveProcesses(const pugi::xml_node&, const TCommandTarget& ATarget, pugi::xml_node AAnswer);
  void SetLoggingLevel(const pugi::xml_node& ARequest, const TCommandTarget&, pugi::xml_node AAnswer);
  void GetComputerInfo(const pugi::xml_node&, const TCommandTarget&, pugi::xml_node AAnswer);
  void GetMac(const pugi::xml_node& ARequest, const TCommandTarget&, pugi::xml_node AAnswer);
  void GetClientLog(const pugi::xml_node&, const TCommandTarget&, pugi::xml_node AAnswer);
  void ShutdownProcess(const pugi::xml_node& ARequest, const TCommandTarget& ATarget, pugi::xml_node AAnswer);
  void MessageLogout(const pugi::xml_node& ARequest, const TCommandTarget& ATarget, pugi::xml_node AAnswer);
  void ShutdownApp(const pugi::xml_node& ARequest, const TCommandTarget& ATarget, pugi::xml_node AAnswer);
  void RemoteLogin(const pugi::xml_node& ARequest, const TCommandTarget&, pugi::xml_node AAnswer);
  void SetStateTs(const pugi::xml_node& ARequest, const TCommandTarget& ATarget, pugi::xml_node AAnswer);
  void SetState(const pugi::xml_node&, const TCommandTarget&, pugi::xml_node) {}

  // The processes of the addressed session (all without a target; none when
  // the target names no session).
  std::vector<TProcessInfo> ProcessesOf(const TCommandTarget& ATarget);
  bool UIModuleCanShowMessage();

  TServerCommandContext FContext;
};

// True when the agreed protocol version gets "client_time" ("2.10" does not:
// the versions compare as texts).
bool VersionHasClientTime(const std::string& APacketVersion);

}  // namespace kestrum

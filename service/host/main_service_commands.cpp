// The lab server's commands: the catalogue's context built from the service's
// own workers, installed for the command port and the websocket alike.
#include <fmt/format.h>

#include "common/file_log_controller.h"
#include "common/logger.h"
#include "common/mac_address.h"
#include "common/power_utils.h"
#include "common/utils.h"
#include "common/wmi_info.h"
#include "service/host/main_service.h"
#include "service/localserver/client_log_zip.h"
#include "service/localserver/computer_info.h"
#include "service/localserver/screenshot.h"
#include "service/serverlink/user_cache.h"

namespace kestrum {

// Returns nullopt when there is no sessions list or no entry matches. The result is the entry's
// own id, so a call addressed by host name ends up with a numeric id. For example, SessionId 0 or
// -1 with Hostname "lab-07" is looked up by host name.
std::optional<std::uint32_t> TMainService::AddressedSessionId(std::int64_t SessionId,
                                                             const std::string& Hostname) const {
  if (!FUserSessions) return std::nullopt;
  // A positive id wins over the host name.
  const TUserSessionPtr session = SessionId > 0
                                      ? FUserSessions->GetUserSessionBySessionId(static_cast<std::uint32_t>(SessionId))
                                      : FUserSessions->GetUserSessionByHostname(Hostname);
  if (!session) return std::nullopt;
  return session->SessionId();
}

// A set CurrentUserName seam replaces the journal's own answer. Otherwise FGuardEvents must exist
// by the time this runs.
std::string TMainService::JournalUserName() {
  return FSeams.CurrentUserName ? FSeams.CurrentUserName() : FGuardEvents->GetUserName();
}

// Answers false when nothing was signed on. This covers a station without custom logon, and an
// unforced call while someone is already logged on.
bool TMainService::RemoteLogin(const std::string& ALogin, bool AForced) {
  if (!FCustomAuthentificationEnabled || !FCustomLoginProcessor) return false;
  // A forced login first takes the current user off. That means logging them out, stopping the
  // console's countdown, clearing the locker's custom-login flag and re-deciding the console
  // switch.
  if (AForced && !JournalUserName().empty()) {
    FCustomLoginProcessor->LogoutUser();
    FSessionLimitManager->StopSessionLimitThread();
    FLocker->SetCustomUserLogginned(false);
    UpdateConsoleSwitch();
    // The next user must not meet the programs of the one logged out.
    EndSharedSession();
  }
  // The journal is checked again after the forced branch, so a logout that left a user in place
  // still refuses the new login.
  if (!JournalUserName().empty()) return false;
  // The login is used as both names, with no extra data.
  FCustomLoginProcessor->LoginUser(ALogin, ALogin, nullptr);
  // The locker's flag is set before UpdateConsoleSwitch, so the switch decision sees the new
  // signed-on state. The UI modules hear of it last.
  FLocker->SetCustomUserLogginned(true);
  UpdateConsoleSwitch();
  FUIModuleConnector->DoCommandSetLoginStatus(true);
  return true;
}

// The lambdas capture this and read the members only when a command runs. The workers they reach
// (app state, UI-module connector, messenger, beholder, settings, sessions) must therefore exist
// by the first command, not at this call.
void TMainService::CreateServerCommands() {
  TServerCommandContext commands;
  // Copied now: a later change of FSupportMultipleSessions is not seen by the commands.
  commands.MultiSession = FSupportMultipleSessions;
  commands.PacketVersion = [this] { return FAppState->PacketVersion(); };
  commands.ShutdownComputer = [] { return TPowerUtils::ShutdownComputer(); };
  commands.RestartComputer = [] { return TPowerUtils::RestartComputer(); };
  commands.LogOffSession = [](std::uint32_t ASessionId) { return TPowerUtils::LogOffComputer(ASessionId); };
  commands.LogOffConsole = [] { return TPowerUtils::LogOffComputer(); };
  commands.LoggedInUserName = [this] { return JournalUserName(); };
  commands.FindSession = [this](const TCommandTarget& ATarget) {
    return AddressedSessionId(ATarget.SessionId, ATarget.Hostname);
  };
  commands.InteractiveUserPresent = [this] { return FUIModuleConnector->InteractiveUserPresent(); };
  commands.UIScreenshot = [this](int AWidth, int AHeight, bool ANative, const std::string& AStamp,
                                 const TCommandTarget& ATarget, TBytes& APicture) {
    return FUIModuleConnector->DoCommandGetScreenShot(AWidth, AHeight, APicture, AStamp, ATarget.SessionId,
                                                      ATarget.Hostname, ANative);
  };
  commands.OwnScreenshot = [](int AWidth, int AHeight, const std::string& AVersion, const std::string& AStamp) {
    return TScreenshot::GetScreenShot(AWidth, AHeight, AVersion, AStamp);
  };
  // Unlike MultiSession, these two flags are read at each call.
  commands.CustomAuthentication = [this] { return FCustomAuthentificationEnabled; };
  commands.SessionLimitEnabled = [this] { return FEnableSessionLimit.load(); };
  commands.ShowMessage = [this](const std::string& AText, const std::string& ATitle, const TCommandTarget& ATarget) {
    FMessenger->ShowMessage(AText, ATitle, ATarget.SessionId, ATarget.Hostname);
  };
  commands.SendEmergencyMessage = [this](const std::string& AText, const std::string& ATitle,
                                         const TCommandTarget& ATarget, TDateTime AExpiresUtc, const std::string& AId) {
    return FUIModuleConnector->DoCommandSendEmergencyMessage(AText, ATitle, ATarget.SessionId, ATarget.Hostname,
                                                             AExpiresUtc, AId);
  };
  commands.CancelEmergencyMessage = [this](const std::string& AId, const TCommandTarget& ATarget) {
    FUIModuleConnector->DoCommandCancelEmergencyMessage(AId, ATarget.Hostname, ATarget.SessionId);
  };
  commands.MessageLogout = [this](const std::string& AText, const TCommandTarget& ATarget) {
    return DoMessageLogout(AText, ATarget.SessionId, ATarget.Hostname);
  };
  commands.GetProcessList = [this] { return FBeholder->GetProcessList(); };
  commands.ProcessTerminate = [this](const TProcessInfo& AProcess) { return FBeholder->ProcessTerminate(AProcess); };
  // Prints the list it is given and the beholder's version cache; nothing is returned to the
  // caller.
  commands.DumpProcesses = [this](std::vector<TProcessInfo>& AProcesses) {
    TBeholder::printProcesses(AProcesses);
    FBeholder->printVersionCache();
  };
  // Without a file log controller the level change is dropped silently.
  commands.SetLogLevel = [this](int ALevel) {
    if (FFileLogControllerThread != nullptr) FFileLogControllerThread->SetLogLevel(ALevel);
  };
  commands.ComputerInfo = [] { return TComputerInfo::PrintAllInfo(); };
  commands.DiskVideocardInfo = []() -> std::optional<std::string> { return TWMIInfo::GetDiskVideocardInfo(); };
  commands.PciMacAddresses = [] {
    std::vector<std::string> macs;
    GetPciMacAddresses(macs);
    return macs;
  };
  commands.ServerMacAddress = [this] { return GetMacAddress(FSettings->ServerUrl()); };
  // Every zip error is logged as a warning. AComplete tells the caller whether the archive holds
  // all logs, and the archive is returned even when it does not.
  commands.ClientLogs = [](bool& AComplete) {
    TClientLogZip zip = ZipClientLogs(GetDataFolder() + "Logs/");
    for (const std::string& error : zip.Errors) TLogger::Warning("Error while zip log - " + error);
    AComplete = zip.Complete;
    return zip.Archive;
  };
  commands.RemoteLogin = [this](const std::string& ALogin, bool AForced) { return RemoteLogin(ALogin, AForced); };
  commands.ApplyControlState = [this](const pugi::xml_node& AState) { FAppState->ProcessControlState(AState, true); };
  commands.CollectActiveState = [this](pugi::xml_node AParent) { FAppState->CollectActiveState(AParent); };
  // The target is resolved to an id and then fetched again by that id. Answers false when no entry
  // matches, including when there are no sessions at all.
  commands.SetSessionLocked = [this](const TCommandTarget& ATarget, TLockedStatus AStatus) {
    const auto session = AddressedSessionId(ATarget.SessionId, ATarget.Hostname);
    const TUserSessionPtr entry = session ? FUserSessions->GetUserSessionBySessionId(*session) : nullptr;
    if (!entry) return false;
    // The entry's admin unlock is reset before the new status is set.
    entry->Locker().ResetAdminUnlock();
    entry->Locker().SetLocked(AStatus);
    return true;
  };
  FServerCommands = std::make_unique<TServerCommands>(std::move(commands));
  // The request's second argument is not used. Each request document goes to FServerCommands,
  // which is read when the request arrives.
  FServerRequests->SetCommandHandler(
      [this](const pugi::xml_document& ARequest, const std::string&) { return FServerCommands->Handle(ARequest); });
}

}  // namespace kestrum

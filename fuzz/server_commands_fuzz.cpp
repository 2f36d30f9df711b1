// The lab server's commands, as the service reads them after the envelope: the
// request document parsed and each command of the catalogue read and answered,
// on a multi-session station whose effects are stand-ins.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "common/xml_input.h"
#include "fuzz/fuzz_support.h"
#include "service/localserver/server_commands.h"

namespace {

using namespace kestrum;

// Builds one process record; every record is named "Game", and only pid, session and path differ.
TProcessInfo Process(std::uint32_t APid, std::uint32_t ASession, const char* APath) {
  TProcessInfo process;
  process.FPId = APid;
  process.FSessionId = ASession;
  process.FProcessPath = APath;
  process.FName = "Game";
  return process;
}

// Fills the context's hooks with fixed answers, so commands run without touching the machine:
// actions report success, the screenshot is three bytes, the logs are two bytes marked complete,
// and the own screenshot returns nothing.
TServerCommandContext Context(bool AMultiSession) {
  TServerCommandContext c;
  c.MultiSession = AMultiSession;
  c.PacketVersion = [] { return std::string("2.5"); };
  c.ShutdownComputer = [] { return true; };
  c.RestartComputer = [] { return true; };
  c.LogOffSession = [](std::uint32_t) { return true; };
  c.LogOffConsole = [] { return true; };
  c.LoggedInUserName = [] { return std::string("alice"); };
  // Session ids 2 and 3 are found directly; otherwise the hostname decides: "host-2" gives 2,
  // "host-3" gives 3, and any other target finds no session.
  c.FindSession = [](const TCommandTarget& ATarget) -> std::optional<std::uint32_t> {
    static const std::map<std::string, std::uint32_t> kHosts = {{"host-2", 2}, {"host-3", 3}};
    if (ATarget.SessionId == 2 || ATarget.SessionId == 3) return static_cast<std::uint32_t>(ATarget.SessionId);
    const auto found = kHosts.find(ATarget.Hostname);
    if (found == kHosts.end()) return std::nullopt;
    return found->second;
  };
  c.InteractiveUserPresent = [] { return true; };
  c.UIScreenshot = [](int, int, bool, const std::string&, const TCommandTarget&, TBytes& APicture) {
    APicture = {'P', 'N', 'G'};
    return true;
  };
  c.OwnScreenshot = [](int, int, const std::string&, const std::string&) { return std::optional<TBytes>(); };
  c.CustomAuthentication = [] { return false; };
  c.SessionLimitEnabled = [] { return true; };
  c.ShowMessage = [](const std::string&, const std::string&, const TCommandTarget&) {};
  c.SendEmergencyMessage = [](const std::string&, const std::string&, const TCommandTarget&, TDateTime,
                              const std::string&) { return true; };
  c.CancelEmergencyMessage = [](const std::string&, const TCommandTarget&) {};
  c.MessageLogout = [](const std::string&, const TCommandTarget&) { return true; };
  c.NowUtc = [] { return TDateTime(46000.5); };
  // One process in each of the two sessions that FindSession knows, so a target of either session
  // has a process to act on.
  c.GetProcessList = [] {
    return std::vector<TProcessInfo>{Process(10, 2, "/usr/bin/gimp"), Process(11, 3, "/usr/games/nethack")};
  };
  c.ProcessTerminate = [](const TProcessInfo&) { return true; };
  c.DumpProcesses = [](std::vector<TProcessInfo>&) {};
  c.SetLogLevel = [](int) {};
  c.ComputerInfo = [] { return std::string("Computer: LAB-07"); };
  c.DiskVideocardInfo = []() -> std::optional<std::string> { return std::string("Disk: 1 TB"); };
  c.PciMacAddresses = [] { return std::vector<std::string>{"00:1A:2B:3C:4D:5E"}; };
  c.ServerMacAddress = [] { return std::string("00:1A:2B:3C:4D:5E"); };
  c.ClientLogs = [](bool& AComplete) {
    AComplete = true;
    return TBytes{'P', 'K'};
  };
  c.RemoteLogin = [](const std::string&, bool) { return true; };
  c.ApplyControlState = [](const pugi::xml_node&) {};
  c.CollectActiveState = [](pugi::xml_node AParent) { AParent.append_child("active_state"); };
  c.SetSessionLocked = [](const TCommandTarget&, TLockedStatus) { return true; };
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  fuzz::PrepareProcess();
  // Both handlers are built once and kept across inputs, one single-session and one multi-session,
  // so each request is handled under both settings, and anything a command leaves in them carries
  // over.
  static TServerCommands single(Context(false));
  static TServerCommands multi(Context(true));
  pugi::xml_document request;
  // Text that is not XML, or that nests deeper than kMaxXmlDepth, is dropped here before either
  // handler sees it.
  if (!LoadOutsideXml(request, fuzz::AsText(AData, ASize))) return 0;
  for (TServerCommands* commands : {&single, &multi}) {
    // Each handler's exception is caught on its own, so a throw from the single-session handler
    // still lets the multi-session one run.
    try {
      commands->Handle(request);
    } catch (const std::exception&) {
      // A missing required child: the caller answers with nothing.
    }
  }
  return 0;
}

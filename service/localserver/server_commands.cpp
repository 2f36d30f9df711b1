/*
 * Turns one lab-server command, an XML request whose root has a "name" child, into the XML answer
 * text. Handle reads the target (hostname and session id) only on multi-session stations and
 * starts a "response" element, with the station time for newer versions and the request's "id"
 * attribute. It then dispatches by name through the table in Find to a member that appends its
 * "result" and data. Members reach the station only through FContext's callbacks. Unknown names
 * still get an answer, without a result.
 */
#include "service/localserver/server_commands.h"

#include <chrono>
#include <map>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/local_link.h"
#include "common/logger.h"
#include "common/utils.h"

namespace kestrum {

namespace {

using locallink::RequiredChild;

void AddText(pugi::xml_node AParent, const char* AName, const std::string& AText) {
  AParent.append_child(AName).text().set(AText.c_str());
}

// Shutdown, restart, logout and remote login answer "fail" on failure, the other commands
// "failure".
void AddResult(pugi::xml_node AAnswer, bool ASuccess, const char* AFailure = "failure") {
  AddText(AAnswer, "result", ASuccess ? "success" : AFailure);
}

// The "session_id" of a request, -1 when it is missing or not a number.
int ReadSessionId(const pugi::xml_node& ARoot) {
  const pugi::xml_node node = ARoot.child("session_id");
  // A missing child quietly gives -1. Only a text that is not a number, such as "abc", is logged
  // before giving -1.
  if (!node) return -1;
  const auto value = TryStrToInt(node.text().get());
  if (!value) {
    TLogger::Info(fmt::format("Getting session id exception - '{}' is not an integer", node.text().get()));
    return -1;
  }
  return *value;
}

std::string Encode(const TBytes& ABytes) { return TBase64::EncodeBase64(ABytes); }
std::string Encode(const std::string& AText) { return TBase64::EncodeBase64(std::string_view(AText)); }

}  // namespace

// An empty version, as when no PacketVersion callback is set, compares below "2.2" and so gets no
// station time.
bool VersionHasClientTime(const std::string& APacketVersion) { return APacketVersion >= std::string("2.2"); }

TServerCommands::TServerCommands(TServerCommandContext AContext) : FContext(std::move(AContext)) {}

std::optional<TServerCommands::TCommand> TServerCommands::Find(const std::string& AName) {
  // Built once, on the first call, and only read after that. Each entry points to a member with
  // the same three parameters, so Handle can call any of them alike.
  static const std::map<std::string, TCommand> kCommands = {
      {"shutdown_station", &TServerCommands::ShutdownStation},
      {"restart_station", &TServerCommands::RestartStation},
      {"logout_station", &TServerCommands::LogoutStation},
      {"get_screen_shot", &TServerCommands::GetScreenShot},
      {"show_message", &TServerCommands::ShowMessage},
      {"cancel_message", &TServerCommands::CancelMessage},
      {"get_all_active_processes", &TServerCommands::GetAllActiveProcesses},
      {"set_logging_level", &TServerCommands::SetLoggingLevel},
      {"get_computer_info", &TServerCommands::GetComputerInfo},
      {"get_mac", &TServerCommands::GetMac},
      {"get_client_log", &TServerCommands::GetClientLog},
      {"shutdown_process", &TServerCommands::ShutdownProcess},
      {"message_logout", &TServerCommands::MessageLogout},
      {"shutdown_app", &TServerCommands::ShutdownApp},
      {"remote_login", &TServerCommands::RemoteLogin},
      {"set_state_ts", &TServerCommands::SetStateTs},
      {"set_state", &TServerCommands::SetState},
  };
  const auto found = kCommands.find(AName);
  if (found == kCommands.end()) return std::nullopt;
  return found->second;
}

std::string TServerCommands::Handle(const pugi::xml_document& ARequest) {
  const pugi::xml_node root = ARequest.document_element();
  // Left default on a single-session station, so the request's hostname and session id are not
  // read there.
  TCommandTarget target;
  if (FContext.MultiSession) {
    target.Hostname = root.child("hostname").text().get();
    target.SessionId = ReadSessionId(root);
  }

  pugi::xml_document answerDocument;
  pugi::xml_node answer = answerDocument.append_child("response");
  // With no PacketVersion callback the version is empty.
  const std::string version = FContext.PacketVersion ? FContext.PacketVersion() : std::string();
  if (VersionHasClientTime(version)) AddText(answer, "client_time", TUtils::formatUTCTime(NowUTC()));
  const std::string name = RequiredChild(root, "name").text().get();

  // set_state applies the control state here, before the table is consulted, and appends the
  // active state. A failure there is only logged, so the answer still goes out; the table's
  // SetState member then runs as well.
  if (name == "set_state") {
    if (const pugi::xml_node state = root.child("control_state")) {
      try {
        FContext.ApplyControlState(state);
        FContext.CollectActiveState(answer);
      } catch (const std::exception& e) {
        TLogger::Warning(std::string("Unknown exception ") + e.what());
      }
    }
  }
  // Copied onto the response element for every request, unknown names included.
  if (const pugi::xml_attribute id = root.attribute("id")) answer.append_attribute("id").set_value(id.value());
  // The member is called through a pointer to member on this object and appends to answer in
  // place.
  if (const auto command = Find(name)) {
    (this->**command)(root, target, answer);
  } else {
    TLogger::Info("Unknown server command " + name);
  }

  std::ostringstream out;
  // Raw and without an XML declaration, so the answer is a single line of elements.
  answerDocument.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

void TServerCommands::ShutdownStation(const pugi::xml_node&, const TCommandTarget&, pugi::xml_node AAnswer) {
  TLogger::Info("Computer shutdown has been requested");
  // The result says whether the shutdown call succeeded, not that the station went down.
  AddResult(AAnswer, FContext.ShutdownComputer(), "fail");
}

void TServerCommands::RestartStation(const pugi::xml_node&, const TCommandTarget&, pugi::xml_node AAnswer) {
  TLogger::Info("Computer restart has been requested");
  AddResult(AAnswer, FContext.RestartComputer(), "fail");
}

void TServerCommands::LogoutStation(const pugi::xml_node&, const TCommandTarget& ATarget, pugi::xml_node AAnswer) {
  TLogger::Info("Logoff has been requested");
  bool success = false;
  // Multi-session: the addressed session is logged off, and an unknown target is logged and
  // answered "fail". On the console, a logoff is tried only when a user is logged in; otherwise
  // the answer is "fail".
  if (FContext.MultiSession) {
    if (const auto session = FContext.FindSession(ATarget)) {
      success = FContext.LogOffSession(*session);
    } else {
      TLogger::Info(fmt::format("User session not found for hostname {}, SessionId {}", ATarget.Hostname,
                                ATarget.SessionId));
    }
  } else if (!FContext.LoggedInUserName().empty()) {
    success = FContext.LogOffConsole();
  }
  AddResult(AAnswer, success, "fail");
}

void TServerCommands::GetScreenShot(const pugi::xml_node& ARequest, const TCommandTarget& ATarget,
                                    pugi::xml_node AAnswer) {
  const auto width = TryStrToInt(ARequest.child("width").text().get());
  const auto height = TryStrToInt(ARequest.child("height").text().get());
  // A size of 0 or less is no size: the screen's own is taken.
  const bool native = !width || !height || *width <= 0 || *height <= 0;
  if (native) TLogger::Info("Width and height parameters for screenshot not found");
  const int w = native ? 0 : *width;
  const int h = native ? 0 : *height;
  const std::string stamp = ARequest.child("stamp").child("text").text().get();
  TBytes picture;
  bool taken = false;
  // The UI side is asked first: always on a multi-session station, on the console only when an
  // interactive user is present. An empty picture counts as none.
  if (FContext.InteractiveUserPresent() || FContext.MultiSession) {
    taken = FContext.UIScreenshot(w, h, native, stamp, ATarget, picture) && !picture.empty();
  }
  // Fallback to the service's own capture, which also gets the packet version. A missing
  // OwnScreenshot callback leaves taken false.
  if (!taken) {
    const std::string version = FContext.PacketVersion ? FContext.PacketVersion() : std::string();
    if (auto own = FContext.OwnScreenshot ? FContext.OwnScreenshot(w, h, version, stamp) : std::nullopt) {
      picture = std::move(*own);
      taken = !picture.empty();
    }
  }
  // Without a picture the answer says so: no display, or no capture possible.
  AddResult(AAnswer, taken);
  if (!taken) return;
  // Only the base64 encoding is timed here; the capture itself was logged by whoever took it.
  const auto start = std::chrono::steady_clock::now();
  AddText(AAnswer, "screen_shot", Encode(picture));
  TLogger::Fine(fmt::format("encode64Time {}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - start)
                                                   .count()));
}

// Multi-session stations always count as able to show a message. With custom authentication or a
// session limit, an interactive user must be present; otherwise a logged-in user name is enough.
bool TServerCommands::UIModuleCanShowMessage() {
  if (FContext.MultiSession) return true;
  if (FContext.CustomAuthentication() || FContext.SessionLimitEnabled()) return FContext.InteractiveUserPresent();
  return !FContext.LoggedInUserName().empty();
}

void TServerCommands::ShowMessage(const pugi::xml_node& ARequest, const TCommandTarget& ATarget,
                                  pugi::xml_node AAnswer) {
  TLogger::Info("Showing message has been requested");
  // A missing or unreadable "emergency" counts as false, so the message goes the ordinary way.
  const bool emergency = TryStrToBool(ARequest.child("emergency").text().get()).value_or(false);
  if (emergency) TLogger::Info("Emergency message");
  const std::string text = RequiredChild(ARequest, "message").text().get();
  if (emergency && UIModuleCanShowMessage()) {
    const std::string id = ARequest.child("id").text().get();
    // Both sides of the comparison are universal time: the server's moment
    // with its zone, and the station's clock.
    const TDateTime expires = ReadIso8601Utc(ARequest.child("expires").text().get()).value_or(0);
    TLogger::Info("Expires - " + TUtils::formatUTCTime(expires) + " UTC");
    // The NowUtc callback replaces the clock when set.
    const TDateTime now = FContext.NowUtc ? FContext.NowUtc() : NowUTC();
    // Example: an expiry one minute before now is dropped with a log line, while an expiry of 0 or
    // a later one is sent.
    if (expires > 0 && expires < now) {
      TLogger::Info("Expired message, ignoring");
    } else {
      FContext.SendEmergencyMessage(text, kTitle, ATarget, expires, id);
    }
  } else {
    // Ordinary messages, and emergency ones when no UI module can show them, go through
    // ShowMessage.
    FContext.ShowMessage(text, kTitle, ATarget);
  }
  // The answer is success whichever way the message went, and also when it expired.
  AddResult(AAnswer, true);
}

void TServerCommands::CancelMessage(const pugi::xml_node& ARequest, const TCommandTarget& ATarget,
                                    pugi::xml_node) {
  // This command adds no result element. A missing id is passed on as an empty string.
  const std::string id = ARequest.child("id").text().get();
  FContext.CancelEmergencyMessage(id, ATarget);
  TLogger::Info(fmt::format("Cancel message with id {} has been requested", id));
}

std::vector<TProcessInfo> TServerCommands::ProcessesOf(const TCommandTarget& ATarget) {
  // All processes unless the station is multi-session and the request names a target. A target
  // that matches no session yields an empty list, not all processes.
  std::vector<TProcessInfo> processes = FContext.GetProcessList();
  if (!FContext.MultiSession || !ATarget.Given()) return processes;
  const auto session = FContext.FindSession(ATarget);
  std::vector<TProcessInfo> own;
  if (!session) return own;
  for (auto& process : processes) {
    if (process.FSessionId == *session) own.push_back(std::move(process));
  }
  return own;
}

void TServerCommands::GetAllActiveProcesses(const pugi::xml_node&, const TCommandTarget& ATarget,
                                            pugi::xml_node AAnswer) {
  std::vector<TProcessInfo> processes = ProcessesOf(ATarget);
  // The dump runs only at the finest log level and only when its callback is set.
  if (TLogger::IsEnabled(logFinest) && FContext.DumpProcesses) FContext.DumpProcesses(processes);
  AddResult(AAnswer, true);
  pugi::xml_node list = AAnswer.append_child("process_list");
  for (const TProcessInfo& process : processes) {
    pugi::xml_node node = list.append_child("process");
    AddText(node, "name", process.GetShortName());
    AddText(node, "launch_time", TUtils::formatUTCTime(process.FStartTime));
    AddText(node, "process_id", std::to_string(process.FPId));
    AddText(node, "path", process.FProcessPath);
    AddText(node, "version", process.FVersion);
    AddText(node, "product_name", process.FName);
    AddText(node, "company", process.FCompanyName);
  }
}

void TServerCommands::SetLoggingLevel(const pugi::xml_node& ARequest, const TCommandTarget&,
                                      pugi::xml_node AAnswer) {
  const int level = locallink::ReadLinkInt(RequiredChild(ARequest, "logging_level").text().get());
  TLogger::Info(fmt::format("Log level setup has been requested {}", level));
  // Without the callback the level is left as it is, yet the answer still says success.
  if (FContext.SetLogLevel) FContext.SetLogLevel(level);
  AddResult(AAnswer, true);
}

void TServerCommands::GetComputerInfo(const pugi::xml_node&, const TCommandTarget&, pugi::xml_node AAnswer) {
  TLogger::Info("Computer info has been requested");
  std::string text = FContext.ComputerInfo ? FContext.ComputerInfo() : std::string();
  try {
    // Disk and video card details follow after a blank line. A failing query leaves them out and
    // still answers success.
    if (const auto hardware = FContext.DiskVideocardInfo()) text += "\n\n" + *hardware;
  } catch (const std::exception& e) {
    TLogger::Info(std::string("Disk and video card query failed: ") + e.what());
  }
  AddResult(AAnswer, true);
  AddText(AAnswer, "raw_data", Encode(text));
}

void TServerCommands::GetMac(const pugi::xml_node& ARequest, const TCommandTarget&, pugi::xml_node AAnswer) {
  TLogger::Info("Mac address has been requested");
  const auto count = TryStrToInt(ARequest.child("cm").text().get());
  std::string text;
  // A "cm" of 2 or more lists every address PciMacAddresses gives, each ended by CRLF. Anything
  // else, a missing value included, gives the single ServerMacAddress text.
  if (count && *count >= 2) {
    for (const std::string& mac : FContext.PciMacAddresses()) text += mac + "\r\n";
    TLogger::Info("Mac addresses: " + text);
  } else {
    text = FContext.ServerMacAddress();
  }
  AddResult(AAnswer, true);
  AddText(AAnswer, "raw_data", text);
}

void TServerCommands::GetClientLog(const pugi::xml_node&, const TCommandTarget&, pugi::xml_node AAnswer) {
  TLogger::Info("Request to send a log has been received");
  bool complete = true;
  TBytes archive;
  try {
    // complete is passed by reference for the callback. An exception leaves the archive empty and
    // sets complete to false.
    archive = FContext.ClientLogs(complete);
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("Error while zip log - ") + e.what());
    complete = false;
  }
  // A log that is there and was left out is no success: the archive still
  // comes with what it holds.
  AddResult(AAnswer, complete);
  AddText(AAnswer, "raw_data", Encode(archive));
}

void TServerCommands::ShutdownProcess(const pugi::xml_node& ARequest, const TCommandTarget& ATarget,
                                      pugi::xml_node AAnswer) {
  // Targeted only on a multi-session station whose request names a session. That session is looked
  // up once for all entries.
  const bool targeted = FContext.MultiSession && ATarget.Given();
  const std::optional<std::uint32_t> session =
      targeted ? FContext.FindSession(ATarget) : std::optional<std::uint32_t>();
  bool success = true;
  for (const pugi::xml_node entry : ARequest.children("process")) {
    // Without a target the first failure ends the list; with one every entry
    // is tried and any failure makes the answer a failure.
    if (!targeted && !success) break;
    try {
      const auto pid = TryStrToInt(RequiredChild(entry, "process_id").text().get());
      // Zero, negative and non-numeric ids throw here; the generic catch logs it and the entry
      // fails.
      if (!pid || *pid <= 0) throw std::invalid_argument("the process id is not a number");
      std::optional<TProcessInfo> found;
      // The list is read again for each entry, and the last process with a matching pid is kept.
      for (TProcessInfo& process : FContext.GetProcessList()) {
        if (process.FPId == static_cast<std::uint32_t>(*pid)) found = std::move(process);
      }
      // A process outside the addressed session is not touched.
      if (targeted && (!session || !found || found->FSessionId != *session)) {
        success = false;
        continue;
      }
      if (!found) {
        // Nothing of that id runs: nothing was stopped.
        success = false;
        continue;
      }
      const std::string name = found->GetBeautifulName();
      // Without a name the process is stopped without a message to the user.
      if (!name.empty()) {
        FContext.ShowMessage(fmt::format(fmt::runtime(kShutDownByAdministrator), name), kTitle, ATarget);
      }
      if (!FContext.ProcessTerminate(*found)) success = false;
    } catch (const locallink::ELinkError&) {
      success = false;
    } catch (const std::exception& e) {
      TLogger::Warning(std::string("Error parsing the list of killed applications ") + e.what());
      success = false;
    }
  }
  AddResult(AAnswer, success);
}

void TServerCommands::MessageLogout(const pugi::xml_node& ARequest, const TCommandTarget& ATarget,
                                    pugi::xml_node AAnswer) {
  const std::string text = RequiredChild(ARequest, "message").text().get();
  TLogger::Info("Message logout: show message and logout after X seconds");
  // The message and the later logout are both left to the callback; the answer is success at once.
  FContext.MessageLogout(text, ATarget);
  AddResult(AAnswer, true);
}

void TServerCommands::ShutdownApp(const pugi::xml_node& ARequest, const TCommandTarget& ATarget,
                                  pugi::xml_node AAnswer) {
  TProcessTemplate application;
  // The template from the request's "application" element is matched below against each process's
  // path and version data.
  application.LoadFromXML(RequiredChild(ARequest, "application"));
  bool success = true;
  // Only processes of the addressed session are matched when ProcessesOf narrows the list.
  for (const TProcessInfo& process : ProcessesOf(ATarget)) {
    const platform::TVersionData version{process.FCompanyName, process.FName, process.FVersion};
    if (!application.FitsProcess(process.FProcessPath, version)) continue;
    FContext.ShowMessage(fmt::format(fmt::runtime(kShutDownByAdministrator), process.GetBeautifulName()), kTitle,
                         ATarget);
    if (success) success = FContext.ProcessTerminate(process);
  }
  AddResult(AAnswer, success);
}

void TServerCommands::RemoteLogin(const pugi::xml_node& ARequest, const TCommandTarget&, pugi::xml_node AAnswer) {
  const pugi::xml_node login = RequiredChild(ARequest, "login");
  // A missing or unreadable "forced" attribute counts as false.
  const bool forced = TryStrToBool(login.attribute("forced").value()).value_or(false);
  const std::string name = login.text().get();
  TLogger::Info(fmt::format("Remote login has been requested with login - {}, forced - {}", name,
                            forced ? "True" : "False"));
  AddResult(AAnswer, FContext.RemoteLogin(name, forced), "fail");
}

void TServerCommands::SetStateTs(const pugi::xml_node& ARequest, const TCommandTarget& ATarget,
                                 pugi::xml_node AAnswer) {
  // On a console station nothing is changed and the answer is failure.
  bool success = false;
  if (FContext.MultiSession) {
    const std::string text = RequiredChild(ARequest, "lock_status").text().get();
    success = FContext.SetSessionLocked(ATarget, LockedStatusFromText(text));
  }
  // Unlike the other commands, the active state goes inside the result element, after its text.
  pugi::xml_node result = AAnswer.append_child("result");
  result.append_child(pugi::node_pcdata).set_value(success ? "success" : "failure");
  FContext.CollectActiveState(result);
}

}  // namespace kestrum

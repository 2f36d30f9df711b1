// The instructor's class commands of "dataxchange": "get_state" (GET), and
// "start_class", "unlock_instructor", "end_class" (POST, encrypted with the
// station secret's Base64 text). Every answer is encrypted with the class-data
// key. A class started or unlocked by an accepted faculty ID unlocks the
// station in its next control state; the end of the class gives it back the
// scenario's lock status.
#include <fmt/format.h>

#include <pugixml.hpp>
#include <sstream>

#include "common/crypto.h"
#include "common/more_data_key.h"
#include "common/utils.h"
#include "common/xml_input.h"
#include "tools/labsim/lab_protocol.h"

namespace kestrum::labsim {

namespace {

struct TClassParams {
  std::string Ssn;
  std::string StartHour;
  std::string StartMinute;
  bool Anonymous = false;
};

// Notes what the station should not have sent: the hour and minute are checked
// by the form before it asks.
void CheckStartTime(const TClassParams& params, TLogEntry& entry) {
  const auto hour = TryStrToInt(Trim(params.StartHour));
  if (!hour || *hour < 1 || *hour > 12) AddViolation(entry, "start_hour is not 1..12");
  const auto minute = TryStrToInt(Trim(params.StartMinute));
  if (!minute || *minute < 0 || *minute > 59) AddViolation(entry, "start_minute is not 0..59");
}

std::optional<TClassParams> ReadClassRequest(const std::string& text, const std::string& command, TLogEntry& entry) {
  pugi::xml_document document;
  if (!LoadOutsideXml(document, text)) return std::nullopt;
  const pugi::xml_node root = document.document_element();
  if (std::string_view(root.name()) != "command") AddViolation(entry, "root is not \"command\"");
  if (root.child_value("name") != command) AddViolation(entry, "command: name is not " + command);
  const pugi::xml_node params = root.child("params");
  if (!params.child("ssn")) AddViolation(entry, "params: no ssn");
  TClassParams read;
  read.Ssn = params.child_value("ssn");
  read.StartHour = params.child_value("start_hour");
  read.StartMinute = params.child_value("start_minute");
  read.Anonymous = TryStrToBool(Trim(params.child_value("anonymous"))).value_or(false);
  // The faculty ID is the instructor's secret: the log keeps only whether one came.
  params.child("ssn").text().set(read.Ssn.empty() ? "" : "***");
  std::ostringstream logged;
  document.save(logged, "", pugi::format_raw | pugi::format_no_declaration);
  entry["request"] = logged.str();
  return read;
}

}  // namespace

std::shared_ptr<const TScenario> TLabProtocol::WithClassLocks(std::shared_ptr<const TScenario> scenario) {
  std::lock_guard lock(FClassLock);
  if (FClassUnlocked.empty()) return scenario;
  auto adjusted = std::make_shared<TScenario>(*scenario);
  for (const std::string& station : FClassUnlocked) adjusted->Stations[station].LockStatus = "unlocked";
  return adjusted;
}

THttpAnswer TLabProtocol::ClassCommand(const THttpExchange& request, const std::vector<TQueryParam>& params,
                                       const TScenario& scenario, TLogEntry& entry) {
  const std::string command = ParamValue(params, "command").value_or("");
  const std::string hostname = ParamValue(params, "hostname").value_or("");
  const auto macs = ParamValues(params, "mac");
  entry["command"] = command;
  entry["station"] = hostname;
  const bool isState = command == "get_state";
  const std::string_view method = isState ? "GET" : "POST";
  if (request.Method != method) {
    AddViolation(entry, fmt::format("sent with {}; the station uses {}", request.Method, method));
  }
  CheckQueryForm(
      request.RawQuery,
      "hostname=" + EncodeUrlPart(hostname) + "&command=" + EncodeUrlPart(command) + "&" + MacParameters(macs), entry);
  CheckMacs(macs, entry);
  if (command != "get_state" && command != "start_class" && command != "unlock_instructor" && command != "end_class") {
    entry["error"] = "unknown class command";
    return CodeAnswer(kNotRecognized, entry);
  }
  if (scenario.IsBanned(hostname)) return CodeAnswer(kBanned, entry);
  if (!scenario.IsListed(hostname)) {
    entry["error"] = "unknown station";
    return CodeAnswer(kNotRecognized, entry);
  }
  TClassParams read;
  if (!isState) {
    // The station's key is the Base64 text of its secret, not the secret itself.
    const auto plain = DecryptText(ToBytes(request.Body), ToBytes(TBase64::EncodeBase64(FSecret)));
    if (!plain) {
      entry["error"] = "decrypt failed";
      return CodeAnswer(kDecryptFailed, entry);
    }
    if (command == "end_class") {
      if (!plain->empty()) AddViolation(entry, "end_class carries a body");
    } else {
      const auto parsed = ReadClassRequest(*plain, command, entry);
      if (!parsed) {
        entry["error"] = "the request is not XML";
        return CodeAnswer(kDecryptFailed, entry);
      }
      read = *parsed;
      if (command == "start_class") CheckStartTime(read, entry);
    }
  }
  if (const auto forced = scenario.ForcedCode("dataxchange")) return CodeAnswer(*forced, entry);
  if (!scenario.Classes) {
    entry["error"] = "the scenario has no classes";
    return CodeAnswer(kNotRecognized, entry);
  }
  const TClassesScenario& classes = *scenario.Classes;
  std::string answer;
  if (isState) {
    answer = BuildClassStateAnswer(classes);
  } else if (command == "end_class") {
    std::lock_guard lock(FClassLock);
    FClassUnlocked.erase(UpperCase(hostname));
    answer = BuildClassResultAnswer(false, "");
  } else if (AcceptsFacultyId(classes, read.Ssn, read.Anonymous)) {
    std::lock_guard lock(FClassLock);
    FClassUnlocked.insert(UpperCase(hostname));
    entry["unlocked"] = true;
    answer = BuildClassResultAnswer(false, "");
  } else {
    answer = BuildClassResultAnswer(true, classes.RefusalMessage);
  }
  entry["answer"] = answer;
  return THttpAnswer{200, BytesToString(EncryptText(answer, ClassDataKey()))};
}

}  // namespace kestrum::labsim

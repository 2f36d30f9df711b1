// The nonce-keyed requests: registration of the service, the configuration
// tool's connection test, station directory and workstation registration, the
// autologon information; and the check-user request.
#include <fmt/format.h>

#include <algorithm>
#include <pugixml.hpp>

#include "common/crypto.h"
#include "common/utils.h"
#include "common/xml_input.h"
#include "tools/labsim/control_state.h"
#include "tools/labsim/lab_protocol.h"

namespace kestrum::labsim {

namespace {

// The answer to a nonce-keyed request: encrypted with the nonce's UTF-8 bytes.
THttpAnswer NonceAnswer(const std::string& text, const std::string& nonce, TLogEntry& entry) {
  // The log gets the text with secrets redacted, and the key is the nonce's bytes exactly as
  // decoded from the token.
  entry["answer"] = RedactSecrets(text);
  return THttpAnswer{200, BytesToString(EncryptText(text, ToBytes(nonce)))};
}

void ExpectMethod(const THttpExchange& request, std::string_view method, TLogEntry& entry) {
  if (request.Method != method) {
    AddViolation(entry, fmt::format("sent with {}; the station uses {}", request.Method, method));
  }
}

// False when the text is not XML.
bool CheckAddWorkstation(const std::string& text, TLogEntry& entry, std::string& stationName) {
  // Returns false only when the text fails to load as XML. Every structural deviation becomes a
  // violation instead, and stationName is set either way.
  pugi::xml_document doc;
  if (!LoadOutsideXml(doc, text)) return false;
  const auto root = doc.document_element();
  if (std::string_view(root.name()) != "command") AddViolation(entry, "root is not \"command\"");
  if (std::string_view(root.attribute("version").value()) != "1.0") AddViolation(entry, "command: version is not 1.0");
  if (std::string_view(root.child_value("name")) != "add_workstation") {
    AddViolation(entry, "command: name is not add_workstation");
  }
  const auto station = root.child("station");
  stationName = station.child_value("name");
  static const std::vector<std::string_view> kOrder{"name",
                                                    "specific_software",
                                                    "specific_hardware",
                                                    "mac_address",
                                                    "multisession",
                                                    "mac_address_list",
                                                    "room",
                                                    "image",
                                                    "model"};
  std::size_t pos = 0;
  for (auto child : station.children()) {
    // The search starts just past the last matched position, so elements may be skipped but never
    // go backwards or repeat. For example, name, room, image passes, while name, room, mac_address
    // flags mac_address. A flagged child leaves pos unchanged, and names not in the list are
    // flagged too.
    const auto it = std::find(kOrder.begin() + static_cast<std::ptrdiff_t>(pos), kOrder.end(), child.name());
    if (it == kOrder.end()) {
      AddViolation(entry, fmt::format("station: \"{}\" unexpected or out of order", child.name()));
    } else {
      pos = static_cast<std::size_t>(it - kOrder.begin()) + 1;
    }
  }
  // Every listed element except multisession is required. multisession is optional, but when it is
  // present its text must be "true".
  for (auto name : kOrder) {
    if (name != "multisession" && !station.child(std::string(name).c_str())) {
      AddViolation(entry, fmt::format("station: \"{}\" is missing", name));
    }
  }
  if (auto ms = station.child("multisession"); ms && std::string_view(ms.text().get()) != "true") {
    AddViolation(entry, "station: multisession present but not \"true\"");
  }
  return true;
}

}  // namespace

// The token must decode with the station secret to a nonce, and that nonce then keys the encrypted
// answer. Checks run in a fixed order (ban, token, hostname, listing, forced code), and the first
// one that fails decides the answer.
THttpAnswer TLabProtocol::Register(const THttpExchange& request, const std::vector<TQueryParam>& params,
                                   const TScenario& scenario, TLogEntry& entry) {
  entry["kind"] = "register";
  const std::string token = ParamValue(params, "register_me").value_or("");
  const std::string hostname = ParamValue(params, "hostname").value_or("");
  const std::string f = ParamValue(params, "f").value_or("");
  const std::string platform = ParamValue(params, "platform").value_or("");
  const std::string guardPortText = ParamValue(params, "guard_port").value_or("");
  const auto macs = ParamValues(params, "mac");
  entry["station"] = hostname;
  ExpectMethod(request, "GET", entry);
  // guard_port is placed into the expected form exactly as it was sent, while hostname is
  // re-encoded.
  CheckQueryForm(request.RawQuery,
                 "register_me=" + EncodeUrlPart(token) + "&f=13&platform=Win32NT&guard_port=" + guardPortText +
                     "&hostname=" + EncodeUrlPart(hostname) + "&" + MacParameters(macs),
                 entry);
  if (f != "13") AddViolation(entry, fmt::format("f is \"{}\", not 13", f));
  if (platform != "Win32NT") AddViolation(entry, fmt::format("platform is \"{}\", not Win32NT", platform));
  const auto guardPort = TryStrToInt(guardPortText);
  // A port outside 1 to 65535 or non-numeric text is only noted, and registration goes on with
  // port 0.
  if (!guardPort || *guardPort < 1 || *guardPort > 65535) {
    AddViolation(entry, fmt::format("guard_port \"{}\" is not a port number", guardPortText));
  }
  CheckMacs(macs, entry);
  if (scenario.IsBanned(hostname)) return CodeAnswer(kBanned, entry);
  const auto nonce = DecodeToken(token, FSecret);
  if (!nonce) {
    entry["error"] = "the token does not decrypt to a nonce with the station secret";
    return CodeAnswer(kDecryptFailed, entry);
  }
  if (hostname.empty()) {
    entry["error"] = "no hostname";
    return CodeAnswer(kNotRecognized, entry);
  }
  // The lock stays held through registration and answer building, including the SettingsTime call.
  std::lock_guard lock(FLock);
  if (!scenario.IsListed(hostname) && !FBook.IsListed(hostname)) {
    entry["error"] = "station is not listed on this server";
    return CodeAnswer(kNotRecognized, entry);
  }
  if (const auto forced = scenario.ForcedCode("register")) return CodeAnswer(*forced, entry);

  // The returned entry is filled with exactly what this answer delivers, so the first state report
  // is compared against these settings and this time.
  TLabStation& station = FBook.Register(hostname, guardPort.value_or(0), macs);
  const std::string settings = SettingsText(scenario, hostname);
  TAnswerParts parts;
  // A registration answer always carries the settings.
  parts.IncludeSettings = true;
  parts.CommunicatePassword = TBase64::EncodeBase64(station.ConnectionPassword);
  parts.SettingsUpdateTime = SettingsTime(scenario, settings);
  parts.SlSettingsUpdateTime = scenario.SlSettingsUpdateTime.value_or(parts.SettingsUpdateTime);
  station.DeliveredSettings = settings;
  station.SettingsUpdateTime = parts.SettingsUpdateTime;
  station.AnnouncedVersion = scenario.Version;
  return NonceAnswer(BuildStateAnswer(scenario, hostname, parts), *nonce, entry);
}

THttpAnswer TLabProtocol::Test(const THttpExchange& request, const std::vector<TQueryParam>& params,
                               const TScenario& scenario, TLogEntry& entry) {
  entry["kind"] = "test";
  const std::string token = ParamValue(params, "test").value_or("");
  const std::string hostname = ParamValue(params, "hostname").value_or("");
  const auto macs = ParamValues(params, "mac");
  entry["station"] = hostname;
  ExpectMethod(request, "GET", entry);
  CheckQueryForm(request.RawQuery,
                 "test=" + EncodeUrlPart(token) + "&hostname=" + EncodeUrlPart(hostname) + "&" + MacParameters(macs),
                 entry);
  CheckMacs(macs, entry);
  if (scenario.IsBanned(hostname)) return CodeAnswer(kBanned, entry);
  const auto nonce = DecodeToken(token, FSecret);
  if (!nonce) {
    entry["error"] = "the token does not decrypt to a nonce with the station secret";
    return CodeAnswer(kDecryptFailed, entry);
  }
  {
    std::lock_guard lock(FLock);
    // An empty hostname counts as not listed.
    if (hostname.empty() || (!scenario.IsListed(hostname) && !FBook.IsListed(hostname))) {
      entry["error"] = "station is not listed on this server";
      return CodeAnswer(kNotRecognized, entry);
    }
  }
  if (const auto forced = scenario.ForcedCode("test")) return CodeAnswer(*forced, entry);
  std::string placedRoom;
  {
    std::lock_guard lock(FLock);
    if (const auto* placement = FBook.Placement(hostname)) placedRoom = placement->Room.Name;
  }
  return NonceAnswer(BuildStationCard(scenario, hostname, request.RemoteAddr, placedRoom), *nonce, entry);
}

THttpAnswer TLabProtocol::Directory(const THttpExchange& request, const std::vector<TQueryParam>& params,
                                    const TScenario& scenario, TLogEntry& entry) {
  entry["kind"] = "directory";
  // Needs only a valid token; there is no hostname, ban or listing check.
  const std::string token = ParamValue(params, "give_station_register").value_or("");
  ExpectMethod(request, "GET", entry);
  CheckQueryForm(request.RawQuery, "give_station_register=" + EncodeUrlPart(token), entry);
  const auto nonce = DecodeToken(token, FSecret);
  if (!nonce) {
    entry["error"] = "the token does not decrypt to a nonce with the station secret";
    return CodeAnswer(kDecryptFailed, entry);
  }
  if (const auto forced = scenario.ForcedCode("directory")) return CodeAnswer(*forced, entry);
  return NonceAnswer(BuildDirectory(scenario), *nonce, entry);
}

THttpAnswer TLabProtocol::AddWorkstation(const THttpExchange& request, const std::vector<TQueryParam>& params,
                                         const TScenario& scenario, TLogEntry& entry) {
  entry["kind"] = "add_ws";
  const std::string token = ParamValue(params, "add_ws").value_or("");
  ExpectMethod(request, "POST", entry);
  CheckQueryForm(request.RawQuery, "add_ws=" + EncodeUrlPart(token), entry);
  const auto nonce = DecodeToken(token, FSecret);
  if (!nonce) {
    entry["error"] = "the token does not decrypt to a nonce with the station secret";
    return CodeAnswer(kDecryptFailed, entry);
  }
  // The POSTed body is decrypted with the nonce as well, not with any station password.
  const auto plain = DecryptText(ToBytes(request.Body), ToBytes(*nonce));
  if (!plain) {
    entry["error"] = "the body does not decrypt with the nonce";
    return CodeAnswer(kDecryptFailed, entry);
  }
  entry["request"] = *plain;
  std::string stationName;
  // Text that is not XML is answered with the decrypt-failed code.
  if (!CheckAddWorkstation(*plain, entry, stationName)) {
    entry["error"] = "the request is not XML";
    return CodeAnswer(kDecryptFailed, entry);
  }
  entry["station"] = stationName;
  if (const auto forced = scenario.ForcedCode("add_ws")) return CodeAnswer(*forced, entry);
  pugi::xml_document document;
  // Parsed a second time, because the document checked above is local to CheckAddWorkstation.
  LoadOutsideXml(document, *plain);
  std::string refusal;
  const auto placement = PlaceStation(document.document_element().child("station"), scenario, refusal);
  if (placement) {
    entry["placement"] = placement->ToJson();
  } else {
    entry["error"] = refusal;
  }
  // The book gains the station only when the scenario allows success, a placement was found and
  // the trimmed name is not blank. The answer goes out in every case, carrying the refusal text,
  // which stays empty when a placement was found.
  if (scenario.AddWsSuccess && placement && !Trim(stationName).empty()) {
    std::lock_guard lock(FLock);
    FBook.AddListed(Trim(stationName));
    FBook.Place(Trim(stationName), *placement);
  }
  return NonceAnswer(BuildAddWsAnswer(scenario, refusal), *nonce, entry);
}

THttpAnswer TLabProtocol::Autologon(const THttpExchange& request, const std::vector<TQueryParam>& params,
                                    const TScenario& scenario, TLogEntry& entry) {
  entry["kind"] = "autologon";
  // The token comes in "key", and the expected query also fixes f and platform. No listing check
  // is made.
  const std::string token = ParamValue(params, "key").value_or("");
  const std::string hostname = ParamValue(params, "hostname").value_or("");
  const auto macs = ParamValues(params, "mac");
  entry["station"] = hostname;
  ExpectMethod(request, "GET", entry);
  CheckQueryForm(request.RawQuery,
                 "key=" + EncodeUrlPart(token) + "&f=13&platform=Win32NT&hostname=" + EncodeUrlPart(hostname) + "&" +
                     MacParameters(macs),
                 entry);
  CheckMacs(macs, entry);
  if (scenario.IsBanned(hostname)) return CodeAnswer(kBanned, entry);
  const auto nonce = DecodeToken(token, FSecret);
  if (!nonce) {
    entry["error"] = "the token does not decrypt to a nonce with the station secret";
    return CodeAnswer(kDecryptFailed, entry);
  }
  if (const auto forced = scenario.ForcedCode("autologon")) return CodeAnswer(*forced, entry);
  if (!scenario.AutologonInfo) {
    entry["error"] = "the scenario has no autologon_info";
    return CodeAnswer(kNotRecognized, entry);
  }
  // The scenario's autologon_info text is returned verbatim, encrypted with the nonce.
  return NonceAnswer(*scenario.AutologonInfo, *nonce, entry);
}

THttpAnswer TLabProtocol::CheckUser(const THttpExchange& request, const std::vector<TQueryParam>& params,
                                    const TScenario& scenario, TLogEntry& entry) {
  entry["kind"] = "check_user";
  const std::string hostname = ParamValue(params, "hostname").value_or("");
  const auto macs = ParamValues(params, "mac");
  entry["station"] = hostname;
  ExpectMethod(request, "POST", entry);
  CheckQueryForm(request.RawQuery, "hostname=" + EncodeUrlPart(hostname) + "&" + MacParameters(macs), entry);
  CheckMacs(macs, entry);
  if (scenario.IsBanned(hostname)) return CodeAnswer(kBanned, entry);
  std::lock_guard lock(FLock);
  // Authenticated by the connection password, as in State. The decrypted body is only logged and
  // never inspected.
  TLabStation* station = FBook.Find(hostname);
  if (!station) {
    entry["error"] = "unknown station: not registered";
    return CodeAnswer(kDecryptFailed, entry);
  }
  const auto plain = DecryptText(ToBytes(request.Body), station->ConnectionPassword);
  if (!plain) {
    entry["error"] = "decrypt failed";
    return CodeAnswer(kDecryptFailed, entry);
  }
  entry["request"] = *plain;
  if (const auto forced = scenario.ForcedCode("check_user")) return CodeAnswer(*forced, entry);
  if (!scenario.CheckUserAnswer) {
    entry["error"] = "the scenario has no check_user_answer";
    return CodeAnswer(kNotRecognized, entry);
  }
  // Logged without redaction, unlike the nonce-keyed answers.
  entry["answer"] = *scenario.CheckUserAnswer;
  return THttpAnswer{200, BytesToString(EncryptText(*scenario.CheckUserAnswer, station->ConnectionPassword))};
}

}  // namespace kestrum::labsim

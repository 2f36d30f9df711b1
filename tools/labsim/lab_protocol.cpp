/*
 * Turns each HTTP request and websocket message into an answer, and writes one exchange-log entry
 * for each of them. HandleHttp and HandleWsMessage first fetch the current scenario through
 * Scenario, which also lays the class locks over it. Route then dispatches HTTP requests by path
 * and by query key, while WsPacket handles websocket frames. Both state paths meet in AnswerState,
 * which compares the report with what the station's book entry remembers, chooses between a
 * no-change reply and a full answer, and updates that entry. Handlers hold FLock while they read
 * or change the station book and the settings-time table.
 */
#include "tools/labsim/lab_protocol.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/crypto.h"
#include "common/utils.h"
#include "tools/labsim/control_state.h"

namespace kestrum::labsim {

namespace {

// Distinct settings texts whose first-seen time is kept; more start the table afresh.
constexpr std::size_t kMaxSettingsTimes = 1000;

// Keeps only the first 19 characters of UtcTimestamp's text and drops the rest; this is the time
// stamped onto settings texts when the scenario fixes none.
std::string NowClientTime() { return UtcTimestamp().substr(0, 19); }

// Inverts every bit of each byte, so every byte of the result differs from the id received; the
// wrong_id misbehaviour uses this to address its answer to the wrong packet.
TPacketId WrongId(TPacketId id) {
  for (auto& b : id) b = static_cast<std::uint8_t>(~b);
  return id;
}

}  // namespace

// The body is the single code byte with status 200, and the log records the code's text name.
THttpAnswer CodeAnswer(std::uint8_t code, TLogEntry& entry) {
  entry["answer_code"] = CodeText(code);
  return THttpAnswer{200, std::string(1, static_cast<char>(code))};
}

// Violations collect in the entry's "violations" list in the order they are found, and none of
// them changes the answer.
void AddViolation(TLogEntry& entry, const std::string& text) { entry["violations"].push_back(text); }

// The comparison is exact on the raw text, so a different parameter order, an extra parameter or a
// different percent-encoding is noted even when the values agree.
void CheckQueryForm(std::string_view rawQuery, const std::string& expected, TLogEntry& entry) {
  if (rawQuery != expected) {
    AddViolation(entry, fmt::format("query \"{}\" differs from the station's form \"{}\"", rawQuery, expected));
  }
}

// Each mac is judged on its own, so every bad one gets its own violation; an empty list adds none.
void CheckMacs(const std::vector<std::string>& macs, TLogEntry& entry) {
  for (const auto& mac : macs) {
    if (!IsMacText(mac)) AddViolation(entry, fmt::format("mac \"{}\" is not six upper-case hex pairs", mac));
  }
}

// The scenario source and the log are held by reference, so both must outlive this object.
TLabProtocol::TLabProtocol(TBytes secret, std::string context, TScenarioSource& scenarios, TExchangeLog& log)
    : FSecret(std::move(secret)), FContext(std::move(context)), FScenarios(scenarios), FLog(log) {}

// The path must match exactly; with an empty context it must be "/guard7".
bool TLabProtocol::IsWebsocketPath(std::string_view path) const { return path == FContext + "/guard7"; }

// Text is written only when it is non-empty, under "error" by default or under "note" when error
// is false.
void TLabProtocol::LogEvent(std::string_view kind, std::string_view text, bool error) {
  TLogEntry entry;
  entry["kind"] = kind;
  if (!text.empty()) entry[error ? "error" : "note"] = text;
  FLog.Write(entry);
}

// Current may report a load error and still return the previous scenario. The error and any reload
// each get a log line of their own, written before the class-lock overlay is applied and before
// this exchange's own entry.
std::shared_ptr<const TScenario> TLabProtocol::Scenario() {
  std::string error;
  bool reloaded = false;
  auto scenario = FScenarios.Current(&error, &reloaded);
  if (!error.empty()) LogEvent("scenario_error", error + " (the previous scenario stays in force)");
  if (reloaded) {
    TLogEntry entry;
    entry["kind"] = "scenario_loaded";
    FLog.Write(entry);
  }
  return WithClassLocks(std::move(scenario));
}

THttpAnswer TLabProtocol::HandleHttp(const THttpExchange& request) {
  const auto scenario = Scenario();
  TLogEntry entry;
  // Defaults that the handlers overwrite. The kind stays "unrecognized" only when the query is
  // malformed or names no known request.
  entry["kind"] = "unrecognized";
  entry["station"] = "";
  entry["transport"] = "http";
  entry["method"] = request.Method;
  entry["http_version"] = request.Version;
  entry["target"] = request.RawQuery.empty() ? request.Path : request.Path + "?" + request.RawQuery;
  // Any version other than HTTP/1.0 is only noted; the request is still served.
  if (request.Version != "HTTP/1.0") {
    AddViolation(entry, fmt::format("request line says {}; the station sends HTTP/1.0", request.Version));
  }
  THttpAnswer answer;
  // Any std::exception thrown while routing becomes the one-byte not-recognized answer, and the
  // entry is still written below, so each HTTP request gets exactly one log line.
  try {
    answer = Route(request, *scenario, entry);
  } catch (const std::exception& e) {
    entry["error"] = std::string("internal error: ") + e.what();
    answer = CodeAnswer(kNotRecognized, entry);
  }
  FLog.Write(entry);
  return answer;
}

THttpAnswer TLabProtocol::Route(const THttpExchange& request, const TScenario& scenario, TLogEntry& entry) {
  // These paths carry requests chosen by their query. "/guard" has no handler of its own: its
  // request is picked by query key further down.
  const bool servlet = request.Path == FContext + "/guard" || request.Path == FContext + "/check-user" ||
                       request.Path == FContext + "/autologon-info" || request.Path == FContext + "/webauth" ||
                       request.Path == FContext + "/dataxchange" || request.Path == FContext + "/get_banner";
  // A plain HTTP request to the websocket path is answered 426, since it was not an upgrade.
  if (IsWebsocketPath(request.Path)) {
    entry["kind"] = "ws_upgrade";
    entry["error"] = "not a websocket upgrade";
    return THttpAnswer{426, ""};
  }
  // The name is everything after the context plus "/update/" (8 characters). For example, with
  // context "/kestrum" the path "/kestrum/update/setup.exe" gives "setup.exe". This is checked
  // before the servlet list, so update paths need no query.
  if (request.Path.starts_with(FContext + "/update/")) {
    return UpdateFile(request, request.Path.substr(FContext.size() + 8), scenario, entry);
  }
  if (!servlet) {
    entry["kind"] = "not_found";
    return THttpAnswer{404, ""};
  }
  // ParseQuery gives nullopt on a bad percent escape. The answer is then the one-byte code, not an
  // HTTP error status.
  const auto params = ParseQuery(request.RawQuery);
  if (!params) {
    entry["error"] = "malformed percent escape in the query";
    return CodeAnswer(kNotRecognized, entry);
  }
  // Only the presence of the key is tested, so an empty value still counts.
  auto has = [&](std::string_view name) { return ParamValue(*params, name).has_value(); };
  // Servlets named by their path are dispatched first. On the remaining path the first key found
  // in this fixed order wins, so a query that carries both register_me and hostname is a
  // registration, and a state report is chosen only when none of the other keys is present.
  if (request.Path == FContext + "/check-user") return CheckUser(request, *params, scenario, entry);
  if (request.Path == FContext + "/autologon-info") return Autologon(request, *params, scenario, entry);
  if (request.Path == FContext + "/webauth") return WebAuth(request, *params, scenario, entry);
  if (request.Path == FContext + "/dataxchange") return DataExchange(request, *params, scenario, entry);
  if (request.Path == FContext + "/get_banner") return Banner(request, *params, scenario, entry);
  if (has("register_me")) return Register(request, *params, scenario, entry);
  if (has("test")) return Test(request, *params, scenario, entry);
  if (has("give_station_register")) return Directory(request, *params, scenario, entry);
  if (has("add_ws")) return AddWorkstation(request, *params, scenario, entry);
  if (has("hostname")) return State(request, *params, scenario, entry);
  entry["error"] = "no request of the catalogue in the query";
  return CodeAnswer(kNotRecognized, entry);
}

// A time fixed by the scenario wins. Otherwise each distinct settings text keeps the time at which
// it was first seen, so an unchanged text keeps its stamp across stations and requests. Once 1000
// texts are stored, the table is emptied before the next insert, and every text then gets a fresh
// time when it is next seen.
std::string TLabProtocol::SettingsTime(const TScenario& scenario, const std::string& settingsText) {
  if (scenario.SettingsUpdateTime) return *scenario.SettingsUpdateTime;
  if (FSettingsTimes.size() >= kMaxSettingsTimes) FSettingsTimes.clear();
  // try_emplace leaves an existing entry untouched, so for a known text the freshly computed time
  // is discarded and the stored one is returned.
  return FSettingsTimes.try_emplace(settingsText, NowClientTime()).first->second;
}

THttpAnswer TLabProtocol::State(const THttpExchange& request, const std::vector<TQueryParam>& params,
                                const TScenario& scenario, TLogEntry& entry) {
  entry["kind"] = "state";
  const std::string hostname = ParamValue(params, "hostname").value_or("");
  const auto nochange = ParamValue(params, "nochange");
  const auto macs = ParamValues(params, "mac");
  entry["station"] = hostname;
  // The expected form puts nochange between hostname and the mac parameters only when nochange was
  // sent.
  CheckQueryForm(request.RawQuery,
                 "hostname=" + EncodeUrlPart(hostname) + (nochange ? "&nochange=" + EncodeUrlPart(*nochange) : "") +
                     "&" + MacParameters(macs),
                 entry);
  CheckMacs(macs, entry);
  if (request.Method != "POST") AddViolation(entry, "a state packet must be POSTed");
  // The ban check comes before the station lookup, so a banned station gets the banned code even
  // when it never registered.
  if (scenario.IsBanned(hostname)) return CodeAnswer(kBanned, entry);

  // The lock is held until the method returns. It covers decryption, AnswerState and the book
  // entry that AnswerState updates.
  std::lock_guard lock(FLock);
  TLabStation* station = FBook.Find(hostname);
  if (!station) {
    entry["error"] = "unknown station: not registered";
    // An unregistered station gets the same decrypt-failed code as a body that will not decrypt;
    // only the log's "error" tells the two apart.
    return CodeAnswer(kDecryptFailed, entry);
  }
  const auto plain = DecryptText(ToBytes(request.Body), station->ConnectionPassword);
  if (!plain) {
    entry["error"] = "decrypt failed";
    return CodeAnswer(kDecryptFailed, entry);
  }
  entry["request"] = *plain;
  // The flag is false here and true in WsPacket, which is the only difference between the two
  // inspections.
  const auto packet = InspectPacket(*plain, {station->AnnouncedVersion, false});
  if (!packet) {
    entry["error"] = "the request is not XML";
    return CodeAnswer(kDecryptFailed, entry);
  }
  for (const auto& v : packet->Violations) AddViolation(entry, v);
  // A turning-off report is answered with no-change and leaves the station's remembered state
  // untouched.
  if (packet->Name == "i_am_turning_off") {
    entry["kind"] = "turning_off";
    if (nochange) AddViolation(entry, "nochange on i_am_turning_off");
    return CodeAnswer(kNoChange, entry);
  }
  if (packet->Name != "i_am_alive") {
    entry["error"] = fmt::format("unknown request name \"{}\"", packet->Name);
    return CodeAnswer(kNotRecognized, entry);
  }
  entry["event_ids"] = packet->EventIds;
  // A code forced by the scenario pre-empts the state logic, but only after the packet has been
  // decrypted, checked and logged.
  if (const auto forced = scenario.ForcedCode("state")) return CodeAnswer(*forced, entry);
  std::optional<std::uint32_t> reported;
  // nochange must parse as a non-negative decimal. A negative or non-numeric value is noted, and
  // the report is treated as carrying no code, so AnswerState returns a full answer.
  if (nochange) {
    const auto code = TryStrToInt(*nochange);
    if (code && *code >= 0) {
      reported = static_cast<std::uint32_t>(*code);
    } else {
      AddViolation(entry, fmt::format("nochange \"{}\" is not a decimal number", *nochange));
    }
  }
  // The HTTP report carries the whole code, so lowBytesOnly is false, and there is no response id
  // to echo.
  const auto outcome = AnswerState(*station, scenario, &*packet, reported, false, "", entry);
  if (outcome.NoChange) return CodeAnswer(kNoChange, entry);
  entry["answer"] = RedactSecrets(outcome.Text);
  // The log gets the text with secrets redacted, while the body is the full text encrypted with
  // the station's connection password.
  return THttpAnswer{200, BytesToString(EncryptText(outcome.Text, station->ConnectionPassword))};
}

// Notes the packet's deviations from the station's remembered state first. It then answers
// no-change only when the scenario uses codes, a code was reported, a nonzero code had been
// issued, the reported code equals the issued one (or its masked bits, for websocket), this host's
// state fingerprint is unchanged, and no event id is new. Otherwise it builds a full answer and
// updates the station record.
TLabProtocol::TStateOutcome TLabProtocol::AnswerState(TLabStation& station, const TScenario& scenario,
                                                      const TPacketInfo* packet,
                                                      std::optional<std::uint32_t> reportedCode, bool lowBytesOnly,
                                                      const std::string& responseId, TLogEntry& entry) {
  // Starting at zero means a packet with no event ids, or only non-positive ones, never counts as
  // bringing new events.
  std::int64_t highestInPacket = 0;
  if (packet) {
    for (auto id : packet->EventIds) highestInPacket = std::max(highestInPacket, id);
    // Only the first packet after registration may carry listener_port, and there it must equal
    // the registered guard port. For example, after a registration with guard_port 8080, a first
    // packet with 8081 is noted.
    if (station.ExpectListenerPort && !packet->ListenerPort) {
      AddViolation(entry, "the first packet after registration has no listener_port");
    } else if (station.ExpectListenerPort && *packet->ListenerPort != station.GuardPort) {
      AddViolation(entry, fmt::format("listener_port {} differs from guard_port {} of the registration",
                                      *packet->ListenerPort, station.GuardPort));
    } else if (!station.ExpectListenerPort && packet->ListenerPort) {
      AddViolation(entry, "listener_port in a packet other than the first after registration");
    }
    if (station.DeliveredSettings && packet->SettingsUpdateTime != station.SettingsUpdateTime) {
      AddViolation(entry, fmt::format("settings_update_time \"{}\" is not the \"{}\" last sent",
                                      packet->SettingsUpdateTime.value_or(""), station.SettingsUpdateTime));
    }
    // A first packet, whose LastPacket is still empty, is never flagged here.
    if (reportedCode && !station.LastPacket.empty() && packet->Normalized != station.LastPacket) {
      AddViolation(entry, "nochange reported for a packet that differs from the previous one");
    }
    station.LastPacket = packet->Normalized;
  } else if (station.ExpectListenerPort) {
    AddViolation(entry, "a no-change message as the first packet after registration");
  }
  // Cleared whatever arrived, so the listener-port expectation covers one packet only.
  station.ExpectListenerPort = false;
  if (reportedCode && station.NoChangeCode == 0) {
    AddViolation(entry, fmt::format("nochange {} reported but no code was given since registration", *reportedCode));
  }

  // Compared before HighestEvent is raised. For example, with HighestEvent 7 and ids {5, 9},
  // newEvents is true and HighestEvent becomes 9; a repeat of {5, 9} then gives false.
  const bool newEvents = highestInPacket > station.HighestEvent;
  station.HighestEvent = std::max(station.HighestEvent, highestInPacket);
  const std::string fingerprint = StateFingerprint(scenario, station.Hostname);
  // For websocket only the bits kept by kNoChangeCodeMask are compared, since the message carries
  // just part of the code.
  const std::uint32_t given = lowBytesOnly ? (station.NoChangeCode & kNoChangeCodeMask) : station.NoChangeCode;
  if (scenario.UseNoChange && reportedCode && station.NoChangeCode != 0 && *reportedCode == given &&
      station.CodeFingerprint == fingerprint && !newEvents) {
    return {true, ""};
  }

  const std::string settings = SettingsText(scenario, station.Hostname);
  TAnswerParts parts;
  parts.Id = responseId;
  // Settings go out when a resend was requested, when none have been delivered yet, or when the
  // text has changed; ResendSettings is consumed here.
  parts.IncludeSettings =
      station.ResendSettings || !station.DeliveredSettings || *station.DeliveredSettings != settings;
  station.ResendSettings = false;
  parts.CommunicatePassword = TBase64::EncodeBase64(station.ConnectionPassword);
  parts.SettingsUpdateTime = SettingsTime(scenario, settings);
  parts.SlSettingsUpdateTime = scenario.SlSettingsUpdateTime.value_or(parts.SettingsUpdateTime);
  // The handshake echoes the highest event id seen so far, which need not be in this packet.
  if (scenario.AcknowledgeEvents && station.HighestEvent > 0) parts.EventHandshake = station.HighestEvent;
  // Each full answer issues a fresh code derived from the previous one. Zero when the scenario
  // does not use no-change, which also keeps the no-change path shut, because that path needs a
  // nonzero issued code.
  station.NoChangeCode = scenario.UseNoChange ? NewNoChangeCode(station.NoChangeCode) : 0;
  if (scenario.UseNoChange) parts.NoChange = station.NoChangeCode;
  // These fields are what the next report is compared with. A no-change reply returns before
  // reaching them, so it leaves them as they were.
  station.CodeFingerprint = fingerprint;
  station.DeliveredSettings = settings;
  station.SettingsUpdateTime = parts.SettingsUpdateTime;
  station.AnnouncedVersion = scenario.Version;
  entry["settings_sent"] = parts.IncludeSettings;
  return {false, BuildStateAnswer(scenario, station.Hostname, parts)};
}

TWsUpgrade TLabProtocol::AcceptWebsocket(std::string_view rawQuery) {
  const auto scenario = Scenario();
  TLogEntry entry;
  entry["kind"] = "ws_upgrade";
  entry["station"] = "";
  entry["transport"] = "ws";
  entry["target"] = FContext + "/guard7?" + std::string(rawQuery);
  TWsUpgrade result;
  const auto params = ParseQuery(rawQuery);
  // Writes the entry and returns with Accepted false; Hostname stays empty.
  auto refuse = [&](int status, const std::string& error) {
    entry["error"] = error;
    entry["answer_code"] = status;
    result.Status = status;
    FLog.Write(entry);
    return result;
  };
  if (!params) return refuse(400, "malformed percent escape in the query");
  const std::string hostname = ParamValue(*params, "hostname").value_or("");
  const std::string check = ParamValue(*params, "check").value_or("");
  const auto macs = ParamValues(*params, "mac");
  const auto sealedMacs = ParamValues(*params, "sm");
  entry["station"] = hostname;
  // The expected form is hostname, check, the macs, and then each sm in the order received.
  std::string expected =
      "hostname=" + EncodeUrlPart(hostname) + "&check=" + EncodeUrlPart(check) + "&" + MacParameters(macs);
  for (const auto& sm : sealedMacs) expected += "&sm=" + EncodeUrlPart(sm);
  CheckQueryForm(rawQuery, expected, entry);
  CheckMacs(macs, entry);
  // A refusal by the scenario is decided before the ban check and the station lookup.
  if (scenario->WsRejectUpgrade) return refuse(403, "refused by the scenario");
  if (scenario->IsBanned(hostname)) return refuse(403, "station is banned");

  std::lock_guard lock(FLock);
  TLabStation* station = FBook.Find(hostname);
  if (!station) return refuse(403, "unknown station: not registered");
  // check must decode with the station's connection password to exactly the hostname; anything
  // else refuses the upgrade with 403.
  if (DecodeSealed(check, station->ConnectionPassword) != hostname) {
    return refuse(403, "check does not decrypt to the hostname");
  }
  // A mismatch in counts is only noted. Pairs are compared up to the shorter list, numbered from 1
  // in the violation text.
  if (sealedMacs.size() != macs.size()) {
    AddViolation(entry, fmt::format("{} sm parameters for {} mac parameters", sealedMacs.size(), macs.size()));
  }
  for (std::size_t i = 0; i < std::min(macs.size(), sealedMacs.size()); ++i) {
    if (DecodeSealed(sealedMacs[i], station->ConnectionPassword) != macs[i]) {
      AddViolation(entry, fmt::format("sm {} does not decrypt to mac {}", i + 1, macs[i]));
    }
  }
  // 101 is the HTTP status for switching protocols.
  entry["answer_code"] = 101;
  FLog.Write(entry);
  result.Accepted = true;
  result.Status = 101;
  result.Hostname = hostname;
  return result;
}

std::optional<TBytes> TLabProtocol::HandleWsMessage(std::string_view hostname, const TBytes& message) {
  const auto scenario = Scenario();
  TLogEntry entry;
  entry["kind"] = "ws_packet";
  entry["station"] = hostname;
  entry["transport"] = "ws";
  entry["size"] = message.size();
  std::optional<TBytes> answer;
  try {
    // The lock covers the book lookup and all of WsPacket. An unknown hostname passes a null
    // station through.
    std::lock_guard lock(FLock);
    answer = WsPacket(FBook.Find(hostname), *scenario, message, entry);
  } catch (const std::exception& e) {
    entry["error"] = std::string("internal error: ") + e.what();
  }
  // "none" marks in the log that nothing is sent back, whether by choice or because of an
  // exception.
  if (!answer) entry["answer_code"] = "none";
  FLog.Write(entry);
  return answer;
}

// A message is either the short no-change form, which carries its own id and code, or an encrypted
// XML packet. Replies are addressed by packet id, so whenever no id can be had, nothing is sent at
// all.
std::optional<TBytes> TLabProtocol::WsPacket(TLabStation* station, const TScenario& scenario, const TBytes& message,
                                             TLogEntry& entry) {
  auto shortAnswer = [&](const TPacketId& id, std::uint8_t code) {
    entry["answer_code"] = CodeText(code);
    return MakeShortAnswer(id, code);
  };
  std::optional<TNoChangeMessage> noChange = ParseNoChangeMessage(message);
  TPacketId id{};
  std::optional<TPacketInfo> packet;
  if (noChange) {
    entry["kind"] = "ws_nochange";
    id = noChange->Id;
    entry["id"] = PacketIdText(id);
    entry["code"] = noChange->Code;
    // The station name comes from the entry because the station pointer may be null; as in State,
    // the ban check comes before the registration check.
    if (scenario.IsBanned(entry["station"].get<std::string>())) return shortAnswer(id, kBanned);
    if (!station) {
      entry["error"] = "unknown station: not registered";
      return shortAnswer(id, kDecryptFailed);
    }
  } else {
    // Without the packet id there is nothing to answer to: the station waits out its time-out.
    if (!station) {
      entry["error"] = "unknown station: not registered";
      return std::nullopt;
    }
    const auto plain = DecryptText(message, station->ConnectionPassword);
    if (!plain) {
      entry["error"] = "decrypt failed";
      return std::nullopt;
    }
    entry["request"] = *plain;
    packet = InspectPacket(*plain, {station->AnnouncedVersion, true});
    if (!packet) {
      entry["error"] = "the packet is not XML";
      return std::nullopt;
    }
    entry["id"] = packet->Id;
    // A "response" root is a station's reply. When a command waits for that id, the "command"
    // entry holds it, so this entry drops the request text.
    if (packet->RootName == "response" && FChannels.Offer(station->Hostname, packet->Id, *plain)) {
      // The answer to a command: its "command" entry holds the text.
      entry["kind"] = "ws_reply";
      entry["answers"] = "command";
      entry.erase("request");
      return std::nullopt;
    }
    for (const auto& v : packet->Violations) AddViolation(entry, v);
    // A reply that no command waited for is logged with its violations and left unanswered.
    if (packet->RootName == "response") {
      entry["kind"] = "ws_reply";
      return std::nullopt;
    }
    const auto parsed = ParsePacketId(packet->Id);
    if (!parsed) {
      entry["error"] = "the packet id is not 32 hex digits";
      return std::nullopt;
    }
    id = *parsed;
    if (packet->Name == "i_am_turning_off") entry["kind"] = "ws_turning_off";
    // Banned and turning-off packets are answered before the scenario's forced code and
    // misbehaviour modes apply.
    if (scenario.IsBanned(station->Hostname)) return shortAnswer(id, kBanned);
    if (packet->Name == "i_am_turning_off") return shortAnswer(id, kNoChange);
    if (packet->Name != "i_am_alive") {
      entry["error"] = fmt::format("unknown request name \"{}\"", packet->Name);
      return shortAnswer(id, kNotRecognized);
    }
    entry["event_ids"] = packet->EventIds;
  }
  // The forced code and misbehaviour modes below apply to both message forms.
  if (const auto forced = scenario.ForcedCode("state")) return shortAnswer(id, *forced);
  // None sends nothing and CodeF3 answers with the banned code. WrongId continues with the
  // bit-inverted id, so a no-change answer or a full answer is addressed to an id the station did
  // not send.
  switch (scenario.WsAnswer) {
    case TWsAnswerMode::None:
      entry["misbehaviour"] = "none";
      return std::nullopt;
    case TWsAnswerMode::CodeF3:
      entry["misbehaviour"] = "code_f3";
      return shortAnswer(id, kBanned);
    case TWsAnswerMode::WrongId:
      entry["misbehaviour"] = "wrong_id";
      id = WrongId(id);
      break;
    case TWsAnswerMode::Normal:
      break;
  }
  std::optional<std::uint32_t> reported;
  if (noChange) reported = noChange->Code;
  // A full packet always gets the full control state: the station sends one even
  // without changes when a locker waits for the server's lock status.
  const auto outcome =
      AnswerState(*station, scenario, packet ? &*packet : nullptr, reported, true, PacketIdText(id), entry);
  if (outcome.NoChange) return shortAnswer(id, kNoChange);
  entry["answer"] = RedactSecrets(outcome.Text);
  // The full answer goes out as the encrypted bytes, encrypted with the station's connection
  // password.
  return EncryptText(outcome.Text, station->ConnectionPassword);
}

void TLabProtocol::WebsocketClosed(std::string_view hostname, std::string_view reason) {
  TLogEntry entry;
  entry["kind"] = "ws_closed";
  entry["station"] = hostname;
  entry["transport"] = "ws";
  if (!reason.empty()) entry["error"] = reason;
  FLog.Write(entry);
}

}  // namespace kestrum::labsim

#pragma once
// The lab server's side of the protocol, apart from any transport: an HTTP
// request or a websocket message goes in, the answer bytes come out, and every
// exchange is written to the exchange log.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"
#include "tools/labsim/exchange_log.h"
#include "tools/labsim/packet_check.h"
#include "tools/labsim/scenario.h"
#include "tools/labsim/station_book.h"
#include "tools/labsim/station_commands.h"
#include "tools/labsim/wire.h"

namespace kestrum::labsim {

struct THttpExchange {
  std::string Method;
  std::string Version;   // "HTTP/1.0"
  std::string Path;      // percent-decoded
  std::string RawQuery;  // as sent, after "?"
  std::string RemoteAddr;
  std::string Body;
  bool Tls = false;  // it came over labsim's HTTPS port
};

struct THttpAnswer {
  int Status = 200;
  std::string Body;  // binary
};

struct TWsUpgrade {
  bool Accepted = false;
  int Status = 403;  // the HTTP status of a refusal
  std::string Hostname;
};

class TLabProtocol {
 public:
  // `secret`: the 16-byte station secret; `context`: the servlet context path
  // ("/kestrum"; empty for the root).
  TLabProtocol(TBytes secret, std::string context, TScenarioSource& scenarios, TExchangeLog& log);

  bool IsWebsocketPath(std::string_view path) const;
  THttpAnswer HandleHttp(const THttpExchange& request);
  // The upgrade request of the websocket channel, by its query.
  TWsUpgrade AcceptWebsocket(std::string_view rawQuery);
  // The message to send back on the websocket; nullopt when nothing is sent.
  std::optional<TBytes> HandleWsMessage(std::string_view hostname, const TBytes& message);
  void WebsocketClosed(std::string_view hostname, std::string_view reason);
  // lab_commands.cpp. An accepted websocket channel, by which commands reach the
  // station; its token is handed back when the channel ends.
  std::uint64_t WebsocketOpened(std::string_view hostname, TWsOutlet outlet);
  void WebsocketGone(std::uint64_t token);
  // Sends a command to a registered station (the post is the transport of the
  // HTTP way) and writes the "command" entry, which it also answers: "answer"
  // holds the decrypted answer ("" for none), "error" why there was none.
  TLogEntry SendCommand(const TCommandOrder& order, const THttpPoster& post);
  // Ends the waits of commands in flight: labsim stops.
  void StopCommands();
  // A line of its own in the log: an error, or a note such as the start.
  void LogEvent(std::string_view kind, std::string_view text, bool error = true);

 private:
  // The outcome of a state report: "no change", or the full answer's text.
  struct TStateOutcome {
    bool NoChange = false;
    std::string Text;
  };

  std::shared_ptr<const TScenario> Scenario();
  THttpAnswer Route(const THttpExchange& request, const TScenario& scenario, TLogEntry& entry);
  THttpAnswer Register(const THttpExchange& request, const std::vector<TQueryParam>& params, const TScenario& scenario,
                       TLogEntry& entry);
  THttpAnswer Test(const THttpExchange& request, const std::vector<TQueryParam>& params, const TScenario& scenario,
                   TLogEntry& entry);
  THttpAnswer Directory(const THttpExchange& request, const std::vector<TQueryParam>& params, const TScenario& scenario,
                        TLogEntry& entry);
  THttpAnswer AddWorkstation(const THttpExchange& request, const std::vector<TQueryParam>& params,
                             const TScenario& scenario, TLogEntry& entry);
  THttpAnswer Autologon(const THttpExchange& request, const std::vector<TQueryParam>& params, const TScenario& scenario,
                        TLogEntry& entry);
  THttpAnswer CheckUser(const THttpExchange& request, const std::vector<TQueryParam>& params, const TScenario& scenario,
                        TLogEntry& entry);
  // lab_accounts.cpp: the web authentication and the cached-accounts document.
  THttpAnswer WebAuth(const THttpExchange& request, const std::vector<TQueryParam>& params, const TScenario& scenario,
                      TLogEntry& entry);
  // "get_banner?id=..": the scenario's picture of that id.
  THttpAnswer UpdateFile(const THttpExchange& request, const std::string& name, const TScenario& scenario,
                         TLogEntry& entry);
  THttpAnswer Banner(const THttpExchange& request, const std::vector<TQueryParam>& params, const TScenario& scenario,
                     TLogEntry& entry);
  THttpAnswer DataExchange(const THttpExchange& request, const std::vector<TQueryParam>& params,
                           const TScenario& scenario, TLogEntry& entry);
  // lab_classes.cpp: the instructor's class commands of "dataxchange".
  THttpAnswer ClassCommand(const THttpExchange& request, const std::vector<TQueryParam>& params,
                           const TScenario& scenario, TLogEntry& entry);
  // The scenario with the lock status of the stations whose class an
  // instructor started (unlocked) laid over it.
  std::shared_ptr<const TScenario> WithClassLocks(std::shared_ptr<const TScenario> scenario);
  THttpAnswer State(const THttpExchange& request, const std::vector<TQueryParam>& params, const TScenario& scenario,
                    TLogEntry& entry);
  // Shared by HTTP and websocket. `reportedCode`: the station's no-change code,
  // `lowBytesOnly` when it came in the three bytes of the websocket message.
  TStateOutcome AnswerState(TLabStation& station, const TScenario& scenario, const TPacketInfo* packet,
                            std::optional<std::uint32_t> reportedCode, bool lowBytesOnly, const std::string& responseId,
                            TLogEntry& entry);
  std::optional<TBytes> WsPacket(TLabStation* station, const TScenario& scenario, const TBytes& message,
                                 TLogEntry& entry);
  std::string SettingsTime(const TScenario& scenario, const std::string& settingsText);

  TBytes FSecret;
  std::string FContext;
  TScenarioSource& FScenarios;
  TExchangeLog& FLog;
  std::mutex FLock;  // the station book and the settings times
  TStationBook FBook;
  std::map<std::string, std::string> FSettingsTimes;
  TWsChannels FChannels;
  std::mutex FClassLock;
  // Upper-cased names of the stations an instructor unlocked for a class.
  std::set<std::string> FClassUnlocked;
};

// The one-byte answer, noted in the log entry.
THttpAnswer CodeAnswer(std::uint8_t code, TLogEntry& entry);
void AddViolation(TLogEntry& entry, const std::string& text);
// Notes a query that is not exactly what the station builds from the same values.
void CheckQueryForm(std::string_view rawQuery, const std::string& expected, TLogEntry& entry);
void CheckMacs(const std::vector<std::string>& macs, TLogEntry& entry);

}  // namespace kestrum::labsim

// The commands the service sends to the UI modules, and the one exchange each of
// them is.
#include <fmt/format.h>
#include <httplib.h>

#include "common/crypto.h"
#include "common/link_client.h"
#include "common/logger.h"
#include "common/picture/picture_encode.h"
#include "common/xml_input.h"
#include "service/localserver/ui_module_connector.h"
#include "service/sessions/user_session.h"

namespace kestrum {

namespace {

void LogFailure(std::string_view AText) {
  TLogger::Fine(std::string("Request to UI module failed ") + std::string(AText));
}

}  // namespace

TUserSessionPtr TUIModuleConnector::AddressedSession(int SessionId, const std::string& Hostname) const {
  // Sessions without a client host all share the empty host name, so a known id
  // always wins over the name; the console's command goes to the console's session.
  if (SessionId > 0) return FContext.Sessions->GetUserSessionBySessionId(static_cast<std::uint32_t>(SessionId));
  if (Hostname.empty() && FSessionId.load() != 0) return FContext.Sessions->GetUserSessionBySessionId(FSessionId.load());
  return FContext.Sessions->GetUserSessionByHostname(Hostname);
}

std::optional<std::string> TUIModuleConnector::LaunchSocket(std::uint32_t SessionId) const {
  std::lock_guard lock(FKeysLock);
  const auto launch = FLaunches.find(SessionId);
  if (launch == FLaunches.end() || launch->second.Ticket == 0 || launch->second.Socket.empty()) return std::nullopt;
  return launch->second.Socket;
}

std::shared_ptr<TUIModuleConnector::TSendTurn> TUIModuleConnector::SendLock(std::uint32_t SessionId) {
  std::lock_guard lock(FKeysLock);
  auto& slot = FSendLocks[SessionId];
  if (!slot) slot = std::make_shared<TSendTurn>();
  return slot;
}

std::optional<TUIModuleConnector::TTarget> TUIModuleConnector::FindTarget(int SessionId, const std::string& Hostname) {
  if (!FContext.SupportMultipleSessions) {
    const std::uint32_t console = FSessionId.load();
    if (auto socket = LaunchSocket(console)) return TTarget{.SessionId = console, .Socket = std::move(*socket)};
    return TTarget{.Port = FUIModulePort.load(), .SessionId = console, .Socket = {}};
  }
  if (FContext.Sessions == nullptr) return std::nullopt;

  const TUserSessionPtr session = AddressedSession(SessionId, Hostname);
  if (!session) {
    TLogger::Fine(
        fmt::format("UI module not addressed: no session for hostname {}, SessionId {}", Hostname, SessionId));
    return std::nullopt;
  }
  // A UI module just started is followed, or has announced its port, a moment later.
  for (int attempt = 0;; ++attempt) {
    if (auto socket = LaunchSocket(session->SessionId())) {
      return TTarget{.SessionId = session->SessionId(), .Socket = std::move(*socket)};
    }
    if (session->Port() >= 0 || attempt >= FContext.PortWaitAttempts) break;
    if (!Pause(FContext.PortWait)) return std::nullopt;
  }
  const int port = session->Port();
  if (port <= 0) {
    LogFailure(fmt::format("the UI module of session {} has not announced its port", session->SessionId()));
    return std::nullopt;
  }
  return TTarget{.Port = port, .SessionId = session->SessionId(), .Socket = {}};
}

bool TUIModuleConnector::PostCommand(const std::string& AText, TBytes* AAnswer, bool ADecryptAnswer, int SessionId,
                                     const std::string& Hostname,
                                     std::optional<std::chrono::milliseconds> AReadTimeout) {
  if (AAnswer != nullptr) AAnswer->clear();
  try {
    const auto target = FindTarget(SessionId, Hostname);
    if (!target) return false;
    // Encrypted under the addressed session's key only: whatever else holds that
    // port cannot read the command, nor answer it in that session's name.
    const auto key = SessionKey(target->SessionId);
    if (!key) {
      LogFailure(fmt::format("no link key for session {}", target->SessionId));
      return false;
    }
    {
      std::lock_guard lock(FShutdownLock);
      if (FShutdown) return false;
    }
    const std::chrono::milliseconds readTimeout = AReadTimeout.value_or(FContext.ReadTimeout);
    // From its counter to its answer, a session's command goes alone: the UI
    // module takes only a counter above the last it took. A command still under
    // way past its own bounds is a UI module that does not answer.
    const auto turn = SendLock(target->SessionId);
    if (!turn->Take(FContext.ConnectTimeout + readTimeout)) {
      LogFailure(fmt::format("another command to session {} is still under way", target->SessionId));
      return false;
    }
    const std::unique_ptr<TSendTurn, void (*)(TSendTurn*)> sending(turn.get(), [](TSendTurn* ATurn) { ATurn->Give(); });
    std::uint64_t counter = 0;
    {
      std::lock_guard lock(FKeysLock);
      counter = ++FCommandCounters[target->SessionId];
    }
    const TBytes body = locallink::SealCommand(*key, counter, AText);

    const TLinkAddress address{target->Socket, target->Port};
    const auto client = LinkClient(address);
    client->set_connection_timeout(FContext.ConnectTimeout);
    client->set_read_timeout(readTimeout);
    client->set_write_timeout(FContext.ReadTimeout);
    client->set_keep_alive(false);
    const auto result = client->Post("/", std::string(body.begin(), body.end()), std::string(locallink::kContentType));
    if (!result) {
      LogFailure(fmt::format("{} ({})", httplib::to_string(result.error()), address.Text()));
      return false;
    }
    if (result->status != 200) {
      LogFailure(fmt::format("HTTP status {}", result->status));
      return false;
    }
    TLogger::Finest("After request to UI module posted");
    if (ADecryptAnswer) {
      std::string answer;
      try {
        answer = locallink::DecryptBody(*key, result->body);
      } catch (const std::exception& e) {
        // Whoever answered does not hold this session's key.
        LogFailure(std::string("the answer does not decrypt: ") + e.what());
        return false;
      }
      if (AAnswer != nullptr) *AAnswer = ToBytes(answer);
    } else if (AAnswer != nullptr) {
      AAnswer->assign(result->body.begin(), result->body.end());
    }
    return true;
  } catch (const std::exception& e) {
    LogFailure(e.what());
    return false;
  }
}

bool TUIModuleConnector::PostToEverySession(const std::string& AText) {
  if (!FContext.SupportMultipleSessions) return PostCommand(AText, nullptr, true, -1, "");
  if (FContext.Sessions == nullptr) return false;
  bool all = true;
  for (const auto& session : FContext.Sessions->Sessions()) {
    all = PostCommand(AText, nullptr, true, static_cast<int>(session->SessionId()), session->Hostname()) && all;
  }
  return all;
}

bool TUIModuleConnector::DoCommandGetScreenShot(int Width, int Height, TBytes& ScreenShot, const std::string& Message,
                                                int SessionId, const std::string& Hostname, bool UseNativeResolution) {
  TLogger::Fine("Try to retrieve screenshot from UI module");
  ScreenShot.clear();
  // The picture comes back unencrypted: only a UI module this connector started
  // and still follows is asked, never whatever holds a port one used to have.
  const auto target = TargetSession(SessionId, Hostname);
  if (!target || !UIModuleRuns(*target)) {
    TLogger::Fine("Screenshot not asked of the UI module: none runs in the addressed session");
    return false;
  }
  const std::string text =
      locallink::GetScreenshotCommand(Width, Height, UseNativeResolution, Message, locallink::NewMessageKey());
  // The image comes back as it is: decrypting it would corrupt it.
  if (!PostCommand(text, &ScreenShot, false, SessionId, Hostname, FContext.ScreenshotReadTimeout)) return false;
  if (!IsScreenshotImage(ScreenShot)) {
    LogFailure(fmt::format("the UI module's answer of {} bytes is no picture", ScreenShot.size()));
    ScreenShot.clear();
    return false;
  }
  return true;
}

bool TUIModuleConnector::DoCommandSendEmergencyMessage(const std::string& Message, const std::string& Title,
                                                       int SessionId, const std::string& Hostname, double Expires,
                                                       const std::string& MessageId) {
  TLogger::Fine("I will try to send emergency message to UI module");
  return PostCommand(locallink::SendMessageCommand(Message, Title, Expires, MessageId), nullptr, true, SessionId,
                     Hostname);
}

bool TUIModuleConnector::DoCommandCancelEmergencyMessage(const std::string& MessageId, const std::string& Hostname,
                                                         int SessionId) {
  TLogger::Fine("I will try to send cancel emergency message command to UI module");
  return PostCommand(locallink::CancelMessageCommand(MessageId), nullptr, true, SessionId, Hostname);
}

bool TUIModuleConnector::DoCommandSendBanners() {
  pugi::xml_document banners;
  const std::string text = BannersXml();
  if (!LoadOutsideXml(banners, text)) {
    TLogger::Fine("Banners not sent: the banner list is not XML");
    return false;
  }
  return DoCommandSendBanners(banners.document_element());
}

bool TUIModuleConnector::DoCommandSendBanners(const pugi::xml_node& ABanners) {
  TLogger::Fine("I will try to send banners to UI module");
  const std::string text = locallink::SendBannersCommand(ABanners);
  TLogger::Finer("Send banners to UI module by command :" + text);
  return PostToEverySession(text);
}

bool TUIModuleConnector::DoCommandSetLoginStatus(bool IsUserPresent) {
  const std::string text = locallink::SetLoginStatusCommand(IsUserPresent, locallink::NewMessageKey());
  TLogger::Finer("Send login status to UI module by command :" + text);
  return PostCommand(text, nullptr, true, -1, "");
}

bool TUIModuleConnector::DoCommandSetSLUserChecked(bool SLUserChecked, const std::string& Hostname, int SessionId) {
  const std::string text = locallink::SetSLUserCheckedCommand(SLUserChecked, locallink::NewMessageKey());
  TLogger::Finer("Send SL status to UI module by command :" + text);
  return PostCommand(text, nullptr, true, SessionId, Hostname);
}

bool TUIModuleConnector::DoCommandLogout() {
  const std::string text = locallink::LogoutCommand(locallink::NewMessageKey());
  TLogger::Finer("Send logout to UI module by command :" + text);
  return PostCommand(text, nullptr, true, -1, "");
}

bool TUIModuleConnector::DoCommandSetSettings(const std::string& Settings) {
  const std::string text = locallink::SetSettingsCommand(Settings, UISwitches(), locallink::NewMessageKey());
  TLogger::Finer("Send settings to UI module by command :" + text);
  return PostToEverySession(text);
}

}  // namespace kestrum

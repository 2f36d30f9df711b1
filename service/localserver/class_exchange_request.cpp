// "class_exchange": the unlock form's class commands, relayed to the lab server
// only for a session whose screen shows the lock on an instructor-dashboard
// station; StationDesk never holds the station's password hash.
#include <fmt/format.h>

#include "common/logger.h"
#include "common/utils.h"
#include "service/localserver/ui_request.h"
#include "service/serverlink/class_exchange.h"

namespace kestrum {

locallink::TClassAnswer TUIRequestHandler::ClassExchange(std::uint32_t ASessionId, const pugi::xml_node& ARequest) {
  CheckSessionAttribute(ASessionId, ARequest);
  const locallink::TClassRequest request = locallink::ReadClassExchangeRequest(ARequest);
  const char* refusal = nullptr;
  if (TUtils::ReadRegistryKeyOr("InstructorDashboard", "") != "1") {
    refusal = "the station is no instructor-dashboard station";
  } else if (!LockScreenShown(SessionLockFacts(ASessionId))) {
    refusal = "the session's screen does not show the lock";
  }
  if (refusal != nullptr) {
    TLogger::Info(fmt::format("The UI module of session {} asked for the class exchange {}: refused, {}", ASessionId,
                              request.Command, refusal));
    return {};
  }
  TLogger::Fine(fmt::format("The UI module of session {} asks for the class exchange {}", ASessionId, request.Command));
  locallink::TClassAnswer answer = RelayClassExchange(request, *FContext.Settings);
  if (request.Command != "get_state" && answer.ResponseReceived && !answer.IsError && FContext.ClassChanged) {
    FContext.ClassChanged();
  }
  return answer;
}

}  // namespace kestrum

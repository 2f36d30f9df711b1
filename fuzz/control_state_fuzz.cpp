// The lab server's answer to the state packet: parsed and its control state
// applied (lock status, settings, application lists, per-session states) on a
// multi-session station, as the service applies it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/settings.h"
#include "fuzz/fuzz_support.h"
#include "service/control/locker.h"
#include "service/host/sync_event.h"
#include "service/serverlink/app_state.h"
#include "service/serverlink/logon_event.h"
#include "service/serverlink/user_cache.h"
#include "service/sessions/user_session.h"

namespace {

using namespace kestrum;

struct TStation {
  TSettings Settings;
  TUserCache Users{true, [](std::string_view AUser) { return "Full " + std::string(AUser); }};
  std::unique_ptr<TGuardEventsInfo> Journal;
  TLocker Console;
  std::unique_ptr<TUserSessionsList> Sessions;
  TSyncEvent AnswerEvent;
  std::unique_ptr<TApplicationState> State;

  TStation() {
    Settings.SetPasswordHash("kAFQmDzST7DWlj99KOF/cg==");
    TGuardEventsInfo::TOptions options;
    options.MultiSession = true;
    options.ComputerName = "LAB-07";
    Journal = std::make_unique<TGuardEventsInfo>(Users, options);
    Sessions = std::make_unique<TUserSessionsList>(stTerminalServer, std::chrono::milliseconds(0));
    Sessions->AddUserSession(2, "LAB\\alice");
    Sessions->AddUserSession(3, "LAB\\bob");
    TApplicationStateContext context;
    context.Settings = &Settings;
    context.Journal = Journal.get();
    context.ConsoleLocker = &Console;
    context.Sessions = Sessions.get();
    context.Facts.SupportMultipleSessions = true;
    context.Now = [] { return TDateTime(45000.5); };
    context.LogControllerLevel = [] { return std::optional<int>(3); };
    context.BannerUpdateTime = [] { return std::string("1"); };
    context.InteractiveUserPresent = [] { return true; };
    context.SendSettingsToUIModules = [](const std::string&) {};
    context.ResponseReceivedEvent = &AnswerEvent;
    State = std::make_unique<TApplicationState>(context);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  fuzz::PrepareProcess();
  // One station for the whole run, as the service keeps one: each answer is
  // applied over what the earlier ones left.
  static TStation station;
  station.State->ProcessState(fuzz::AsText(AData, ASize));
  bool noChange = false;
  station.State->CreateResponse(noChange);
  return 0;
}

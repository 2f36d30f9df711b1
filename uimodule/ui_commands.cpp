// The commands the service sends to StationDesk (read by desk_command.cpp),
// each carried out on the GUI thread; the answer is written once the effect has
// been applied.
#include <cstdio>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "common/local_link.h"
#include "common/logger.h"
#include "platform/platform.h"
#include "uimodule/desk_command.h"
#include "uimodule/desk_screenshot.h"
#include "uimodule/gui_thread.h"
#include "uimodule/main_application.h"
#include "uimodule/message_queue.h"
#include "uimodule/web_server.h"

namespace kestrum {

namespace {

TWebAnswer EncryptedAnswer(const TBytes& AKey, bool AResult) {
  TWebAnswer answer;
  const TBytes body = locallink::EncryptBody(AKey, locallink::UIResponse(AResult, locallink::NewMessageKey()));
  answer.Body.assign(body.begin(), body.end());
  return answer;
}

bool SetSettings(TMainApplication& AApplication, const TDeskCommand& ACommand) {
  TLogger::Fine("UI Web-server Command: set settings");
  TGuiThread::Run([&] {
    AApplication.Settings().FillSettings(ACommand.Element, false);
    AApplication.ApplySwitches(ACommand.Switches);
  });
  return true;
}

// Whether the screen holds what the lock wants: the cover shown and, where
// this display has grabs and the session's kind lets them hold, keyboard and
// pointer grabbed. On the GUI thread.
bool LockHolds(TMainApplication& AApplication) {
  const TWantedScreen wanted = AApplication.DesktopLocker().Wanted();
  const TLockHold hold = AApplication.ReadLockHold();
  if (wanted.LockFormShown && !hold.CoverShown) return false;
  // Without grabs on this display (no X11 connection) the form is all there is.
  if (!hold.InputGrabbed.has_value()) return true;
  // On X11, what the X server sees: every grab held, the cover on the root,
  // viewable, root-sized and under no other client's window.
  return AApplication.DesktopLocker().LockHolds();
}

// The answer says whether cover and grabs hold: the service counts "false" as a
// lost lock.
bool SetLockStatus(TMainApplication& AApplication, const TDeskCommand& ACommand) {
  TLogger::Fine("UI Web-server Command: set lock status");
  TLockedStatus result = lsUnlocked;
  bool holds = false;
  TGuiThread::Run([&] {
    AApplication.SetLocked(ACommand.LockStatus);
    result = AApplication.Locked();
    holds = LockHolds(AApplication);
  });
  TLogger::Finest("UI Web-server set lock status result " + LockedStatusName(result));
  if (!holds) TLogger::Warning("The lock status " + LockedStatusName(result) + " does not hold: cover or grabs are missing");
  return holds;
}

bool SetLoginStatus(TMainApplication& AApplication, const TDeskCommand& ACommand) {
  TLogger::Fine("UI Web-server Command: set custom login status");
  TGuiThread::Run([&] { AApplication.SetCustomUserLogginned(ACommand.Value); });
  return true;
}

bool SetSLUserChecked(TMainApplication& AApplication, const TDeskCommand& ACommand) {
  TLogger::Fine("UI Web-server Command: set session limit user status");
  TGuiThread::Run([&] { AApplication.SetSLUserChecked(ACommand.Value); });
  return true;
}

bool SendBanners(TMainApplication& AApplication, const TDeskCommand& ACommand) {
  TLogger::Fine("UI Web-server Command: new banners");
  TGuiThread::Run([&] { AApplication.LoadBanners(ACommand.Element); });
  // The service reads no answer but the screenshot's; this one has always said "false".
  return false;
}

bool SendMessage(TMainApplication& AApplication, TDeskCommand ACommand) {
  TLogger::Fine(fmt::format("UI Web-server Command: show emergency message {} with title {}", ACommand.Message,
                            ACommand.Title));
  TLogger::Fine("Expires - " + FormatMessageExpiry(ACommand.Expires));
  TGuiThread::Run([&] {
    AApplication.AddEmergencyMessage(std::move(ACommand.Title), std::move(ACommand.Message), std::move(ACommand.Id),
                                     ACommand.Expires);
  });
  return true;
}

bool CancelMessage(TMainApplication& AApplication, const TDeskCommand& ACommand) {
  TLogger::Fine("UI Web-server Command: cancel emergency message with id " + ACommand.Id);
  bool result = false;
  TGuiThread::Run([&] { result = AApplication.DesktopLocker().WithdrawMessage(ACommand.Id); });
  return result;
}

TWebAnswer Logout(TMainApplication& AApplication) {
  TLogger::Fine("UI Web-server Command: logout");
  TWebAnswer answer = EncryptedAnswer(AApplication.CipherKey(), true);
  // Always this process's own session, never the console's.
  answer.AfterAnswer = [&AApplication] { AApplication.DoLogoffSession(); };
  return answer;
}

TWebAnswer GetScreenshot(const TDeskCommand& ACommand) {
  TLogger::Fine(fmt::format("Screenshot params width - {}, height - {}, system resolution {}, stamp - {}",
                            ACommand.Width, ACommand.Height, ACommand.NativeResolution ? "True" : "False",
                            ACommand.Stamp));
  const auto image = TakeDeskScreenshot(ACommand.Width, ACommand.Height, ACommand.NativeResolution, ACommand.Stamp);
  TWebAnswer answer;
  if (!image) {
    // Never an empty picture: the service takes its own.
    answer.Status = 500;
    return answer;
  }
  // The picture goes as it is, not encrypted.
  answer.Body.assign(image->begin(), image->end());
  return answer;
}

}  // namespace

TWebAnswer TWebServer::HandleRequest(const std::string& ABody) {
  TMainApplication& application = TMainApplication::Instance();
  TLogger::Finest("Handle web-request: Start waiting");
  application.WaitStarted(kStartupWait);
  TLogger::Finest("Handle web-request: Stop waiting");
  const TBytes& key = application.CipherKey();
  try {
    pugi::xml_document document;
    // Only a command the service sealed, never one taken before: a recorded
    // command replayed, reordered or spliced is refused.
    const pugi::xml_node command = locallink::ParseLinkXml(FCommands.Accept(key, ABody), document);
    const TDeskCommand read = ReadDeskCommand(command);
    bool result = false;
    switch (read.Kind) {
      case TDeskCommandKind::GetScreenshot:
        return GetScreenshot(read);
      case TDeskCommandKind::SetSettings:
        result = SetSettings(application, read);
        break;
      case TDeskCommandKind::SetLockStatus:
        result = SetLockStatus(application, read);
        break;
      case TDeskCommandKind::SetLoginStatus:
        result = SetLoginStatus(application, read);
        break;
      case TDeskCommandKind::SetSLUserChecked:
        result = SetSLUserChecked(application, read);
        break;
      case TDeskCommandKind::SendBanners:
        result = SendBanners(application, read);
        break;
      case TDeskCommandKind::SendMessage:
        result = SendMessage(application, read);
        break;
      case TDeskCommandKind::CancelMessage:
        result = CancelMessage(application, read);
        break;
      case TDeskCommandKind::Logout:
        return Logout(application);
      case TDeskCommandKind::Unknown:
        TLogger::Info("Unknown command " + read.Name);
        break;
    }
    return EncryptedAnswer(key, result);
  } catch (const locallink::ERefusedCommand& e) {
    TLogger::Warning(std::string("Command refused: ") + e.what());
  } catch (const std::exception& e) {
    TLogger::Info(std::string("Can not decrypt and handle request ") + e.what());
  }
  // Without a key (a start-up that never finished) there is nothing to answer with.
  if (key.size() != locallink::kLinkKeySize) return TWebAnswer{};
  return EncryptedAnswer(key, false);
}

}  // namespace kestrum

// The commands the service sends to StationDesk, each carried out on the GUI
// thread; the answer is written once the effect has been applied.
#include <cstdio>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "common/local_link.h"
#include "common/logger.h"
#include "platform/platform.h"
#include "uimodule/desk_screenshot.h"
#include "uimodule/gui_thread.h"
#include "uimodule/main_application.h"
#include "uimodule/message_queue.h"
#include "uimodule/web_server.h"

namespace kestrum {

namespace {

using locallink::RequiredChild;

std::string ChildText(const pugi::xml_node& ACommand, const char* AName) {
  return RequiredChild(ACommand, AName).text().get();
}

TWebAnswer EncryptedAnswer(const TBytes& AKey, bool AResult) {
  TWebAnswer answer;
  const TBytes body = locallink::EncryptBody(AKey, locallink::UIResponse(AResult, locallink::NewMessageKey()));
  answer.Body.assign(body.begin(), body.end());
  return answer;
}

bool SetSettings(TMainApplication& AApplication, const pugi::xml_node& ACommand) {
  TLogger::Fine("UI Web-server Command: set settings");
  const pugi::xml_node settings = RequiredChild(ACommand, "settings");
  const auto switches = locallink::ReadUISwitches(ACommand);
  TGuiThread::Run([&] {
    AApplication.Settings().FillSettings(settings, false);
    AApplication.ApplySwitches(switches);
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
bool SetLockStatus(TMainApplication& AApplication, const pugi::xml_node& ACommand) {
  TLogger::Fine("UI Web-server Command: set lock status");
  const std::string name = ChildText(ACommand, "lock_status");
  const auto status = LockedStatusFromName(name);
  // The service sends only the three names; anything else changes nothing.
  if (!status) throw locallink::ELinkError("Unknown lock status " + name);
  TLockedStatus result = lsUnlocked;
  bool holds = false;
  TGuiThread::Run([&] {
    AApplication.SetLocked(*status);
    result = AApplication.Locked();
    holds = LockHolds(AApplication);
  });
  TLogger::Finest("UI Web-server set lock status result " + LockedStatusName(result));
  if (!holds) TLogger::Warning("The lock status " + LockedStatusName(result) + " does not hold: cover or grabs are missing");
  return holds;
}

bool SetLoginStatus(TMainApplication& AApplication, const pugi::xml_node& ACommand) {
  TLogger::Fine("UI Web-server Command: set custom login status");
  const bool value = locallink::ReadLinkBool(ChildText(ACommand, "set_login_status"));
  TGuiThread::Run([&] { AApplication.SetCustomUserLogginned(value); });
  return true;
}

bool SetSLUserChecked(TMainApplication& AApplication, const pugi::xml_node& ACommand) {
  TLogger::Fine("UI Web-server Command: set session limit user status");
  const bool value = locallink::ReadLinkBool(ChildText(ACommand, "set_sl_user_checked"));
  TGuiThread::Run([&] { AApplication.SetSLUserChecked(value); });
  return true;
}

bool SendBanners(TMainApplication& AApplication, const pugi::xml_node& ACommand) {
  TLogger::Fine("UI Web-server Command: new banners");
  const pugi::xml_node banners = RequiredChild(ACommand, "banners");
  TGuiThread::Run([&] { AApplication.LoadBanners(banners); });
  // The service reads no answer but the screenshot's; this one has always said "false".
  return false;
}

bool SendMessage(TMainApplication& AApplication, const pugi::xml_node& ACommand) {
  std::string message = ChildText(ACommand, "message");
  std::string title = ChildText(ACommand, "title");
  std::string id = ACommand.child("id").text().get();
  const pugi::xml_node expiresNode = ACommand.child("expires");
  const TDateTime expires = expiresNode ? ReadMessageExpiry(expiresNode.text().get()) : 0;
  TLogger::Fine(fmt::format("UI Web-server Command: show emergency message {} with title {}", message, title));
  TLogger::Fine("Expires - " + FormatMessageExpiry(expires));
  TGuiThread::Run(
      [&] { AApplication.AddEmergencyMessage(std::move(title), std::move(message), std::move(id), expires); });
  return true;
}

bool CancelMessage(TMainApplication& AApplication, const pugi::xml_node& ACommand) {
  const std::string id = ChildText(ACommand, "id");
  TLogger::Fine("UI Web-server Command: cancel emergency message with id " + id);
  bool result = false;
  TGuiThread::Run([&] { result = AApplication.DesktopLocker().WithdrawMessage(id); });
  return result;
}

TWebAnswer Logout(TMainApplication& AApplication) {
  TLogger::Fine("UI Web-server Command: logout");
  TWebAnswer answer = EncryptedAnswer(AApplication.CipherKey(), true);
  // Always this process's own session, never the console's.
  answer.AfterAnswer = [&AApplication] { AApplication.DoLogoffSession(); };
  return answer;
}

TWebAnswer GetScreenshot(const pugi::xml_node& ACommand) {
  const int width = locallink::ReadLinkInt(ChildText(ACommand, "width"));
  const int height = locallink::ReadLinkInt(ChildText(ACommand, "height"));
  const std::string stamp = ACommand.child("stamp").text().get();
  const bool nativeResolution = locallink::ReadLinkBool(ChildText(ACommand, "nat_res"));
  TLogger::Fine(fmt::format("Screenshot params width - {}, height - {}, system resolution {}, stamp - {}", width,
                            height, nativeResolution ? "True" : "False", stamp));
  const auto image = TakeDeskScreenshot(width, height, nativeResolution, stamp);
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
    const std::string name = command.attribute("name").value();
    bool result = false;
    if (name == "get_screenshot") {
      return GetScreenshot(command);
    } else if (name == "set_settings") {
      result = SetSettings(application, command);
    } else if (name == "set_lock_status") {
      result = SetLockStatus(application, command);
    } else if (name == "set_login_status") {
      result = SetLoginStatus(application, command);
    } else if (name == "set_sl_user_checked") {
      result = SetSLUserChecked(application, command);
    } else if (name == "send_banners") {
      result = SendBanners(application, command);
    } else if (name == "send_message") {
      result = SendMessage(application, command);
    } else if (name == "cancel_message") {
      result = CancelMessage(application, command);
    } else if (name == "logout") {
      return Logout(application);
    } else {
      TLogger::Info("Unknown command " + name);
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

#pragma once
// A command of the service to StationDesk as read from its document, before
// anything is carried out: what every command says is read and checked here,
// so that a command that does not read changes nothing.
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "common/date_time.h"
#include "common/local_link.h"
#include "common/locked_status.h"

namespace kestrum {

enum class TDeskCommandKind {
  Unknown,
  GetScreenshot,
  SetSettings,
  SetLockStatus,
  SetLoginStatus,
  SetSLUserChecked,
  SendBanners,
  SendMessage,
  CancelMessage,
  Logout,
};

struct TDeskCommand {
  TDeskCommandKind Kind = TDeskCommandKind::Unknown;
  std::string Name;  // the "name" attribute as sent
  // get_screenshot
  int Width = 0;
  int Height = 0;
  bool NativeResolution = false;
  std::string Stamp;
  // set_settings ("settings" and the switches) and send_banners ("banners"):
  // elements of the command's document, valid while it lives.
  pugi::xml_node Element;
  std::vector<locallink::TUISwitch> Switches;
  // set_lock_status
  TLockedStatus LockStatus = lsUnlocked;
  // set_login_status, set_sl_user_checked
  bool Value = false;
  // send_message, cancel_message
  std::string Message;
  std::string Title;
  std::string Id;
  TDateTime Expires = 0;
};

// Reads the command element (the root of a command document). An unknown name
// is Unknown; a missing required element, a value that does not read, and a
// lock status other than the three names raise locallink::ELinkError.
TDeskCommand ReadDeskCommand(const pugi::xml_node& ACommand);

}  // namespace kestrum

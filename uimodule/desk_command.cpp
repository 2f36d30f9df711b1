/*
 * Turns a command element of the service's XML into a TDeskCommand. The command name picks the
 * kind, and only the children that kind uses are read. Required children go through RequiredChild;
 * optional ones go through child(), which gives an empty text when absent. A failure raises
 * locallink::ELinkError before any part of the command is carried out. An unknown name returns a
 * command with only Name set and Kind Unknown.
 */
#include "uimodule/desk_command.h"

#include <map>

#include "uimodule/message_queue.h"

namespace kestrum {

namespace {

using locallink::RequiredChild;

// A missing child raises an error instead of giving an empty text.
std::string ChildText(const pugi::xml_node& ACommand, const char* AName) {
  return RequiredChild(ACommand, AName).text().get();
}

TDeskCommandKind KindOf(const std::string& AName) {
  // Names are exact and case-sensitive; the map is built once, on first use.
  static const std::map<std::string, TDeskCommandKind> kKinds = {
      {"get_screenshot", TDeskCommandKind::GetScreenshot},
      {"set_settings", TDeskCommandKind::SetSettings},
      {"set_lock_status", TDeskCommandKind::SetLockStatus},
      {"set_login_status", TDeskCommandKind::SetLoginStatus},
      {"set_sl_user_checked", TDeskCommandKind::SetSLUserChecked},
      {"send_banners", TDeskCommandKind::SendBanners},
      {"send_message", TDeskCommandKind::SendMessage},
      {"cancel_message", TDeskCommandKind::CancelMessage},
      {"logout", TDeskCommandKind::Logout},
  };
  const auto found = kKinds.find(AName);
  return found == kKinds.end() ? TDeskCommandKind::Unknown : found->second;
}

}  // namespace

TDeskCommand ReadDeskCommand(const pugi::xml_node& ACommand) {
  TDeskCommand command;
  command.Name = ACommand.attribute("name").value();
  command.Kind = KindOf(command.Name);
  switch (command.Kind) {
    case TDeskCommandKind::GetScreenshot:
      command.Width = locallink::ReadLinkInt(ChildText(ACommand, "width"));
      command.Height = locallink::ReadLinkInt(ChildText(ACommand, "height"));
      // stamp is optional: an absent element gives an empty Stamp.
      command.Stamp = ACommand.child("stamp").text().get();
      command.NativeResolution = locallink::ReadLinkBool(ChildText(ACommand, "nat_res"));
      break;
    case TDeskCommandKind::SetSettings:
      command.Element = RequiredChild(ACommand, "settings");
      // The switches are read from the command element itself, not from the settings child.
      command.Switches = locallink::ReadUISwitches(ACommand);
      break;
    case TDeskCommandKind::SetLockStatus: {
      const std::string name = ChildText(ACommand, "lock_status");
      const auto status = LockedStatusFromName(name);
      // The service sends only the three names; anything else changes nothing.
      if (!status) throw locallink::ELinkError("Unknown lock status " + name);
      command.LockStatus = *status;
      break;
    }
    case TDeskCommandKind::SetLoginStatus:
      command.Value = locallink::ReadLinkBool(ChildText(ACommand, "set_login_status"));
      break;
    case TDeskCommandKind::SetSLUserChecked:
      command.Value = locallink::ReadLinkBool(ChildText(ACommand, "set_sl_user_checked"));
      break;
    case TDeskCommandKind::SendBanners:
      command.Element = RequiredChild(ACommand, "banners");
      break;
    case TDeskCommandKind::SendMessage: {
      command.Message = ChildText(ACommand, "message");
      command.Title = ChildText(ACommand, "title");
      // id is optional here, though cancel_message requires it.
      command.Id = ACommand.child("id").text().get();
      const pugi::xml_node expires = ACommand.child("expires");
      // No expires element leaves 0; a present one must read through ReadMessageExpiry.
      command.Expires = expires ? ReadMessageExpiry(expires.text().get()) : 0;
      break;
    }
    case TDeskCommandKind::CancelMessage:
      command.Id = ChildText(ACommand, "id");
      break;
    case TDeskCommandKind::Logout:
    // Neither kind reads any child.
    case TDeskCommandKind::Unknown:
      break;
  }
  return command;
}

}  // namespace kestrum

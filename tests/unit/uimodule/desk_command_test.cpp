// StationDesk's reading of the service's commands: what each command says is
// read before anything is done, and a command that does not read is refused
// whole.
#include "uimodule/desk_command.h"

#include <gtest/gtest.h>

#include <string>

#include <pugixml.hpp>

namespace kestrum {
namespace {

// The caller keeps the document because a command can point into it: the set_settings case reads
// Element after Read returns. EXPECT is used here rather than ASSERT because ASSERT cannot sit in
// a function that returns a value.
TDeskCommand Read(pugi::xml_document& ADocument, const std::string& AText) {
  EXPECT_TRUE(ADocument.load_string(AText.c_str())) << AText;
  return ReadDeskCommand(ADocument.document_element());
}

TEST(DeskCommand, EachCommandIsReadWhole) {
  pugi::xml_document document;
  // One document is reused, and each load replaces its contents. Every command's fields are
  // therefore checked before the next load.
  TDeskCommand shot = Read(document,
                           R"(<command name="get_screenshot"><width>320</width><height>240</height>)"
                           R"(<nat_res>true</nat_res><stamp>LAB-07</stamp></command>)");
  EXPECT_EQ(shot.Kind, TDeskCommandKind::GetScreenshot);
  EXPECT_EQ(shot.Width, 320);
  EXPECT_EQ(shot.Height, 240);
  EXPECT_TRUE(shot.NativeResolution);
  EXPECT_EQ(shot.Stamp, "LAB-07");

  TDeskCommand lock = Read(document, R"(<command name="set_lock_status"><lock_status>lsLocked</lock_status></command>)");
  EXPECT_EQ(lock.Kind, TDeskCommandKind::SetLockStatus);
  EXPECT_EQ(lock.LockStatus, lsLocked);

  TDeskCommand settings = Read(document,
                               R"(<command name="set_settings"><settings><room_name>R2</room_name></settings>)"
                               R"(<ui_switches><switch name="loglevel">6</switch></ui_switches></command>)");
  EXPECT_EQ(settings.Kind, TDeskCommandKind::SetSettings);
  EXPECT_STREQ(settings.Element.child_value("room_name"), "R2");
  ASSERT_EQ(settings.Switches.size(), 1u);
  EXPECT_EQ(settings.Switches[0].Name, "loglevel");
  EXPECT_EQ(settings.Switches[0].Value, "6");

  TDeskCommand message = Read(document,
                              R"(<command name="send_message"><message>Hi</message><title>Lab</title>)"
                              R"(<expires>45000.5</expires><id>m1</id></command>)");
  EXPECT_EQ(message.Kind, TDeskCommandKind::SendMessage);
  EXPECT_EQ(message.Message, "Hi");
  EXPECT_EQ(message.Title, "Lab");
  EXPECT_EQ(message.Id, "m1");
  EXPECT_DOUBLE_EQ(message.Expires, 45000.5);

  // A value of -1 is read as true.
  TDeskCommand login = Read(document, R"(<command name="set_login_status"><set_login_status>-1</set_login_status></command>)");
  EXPECT_EQ(login.Kind, TDeskCommandKind::SetLoginStatus);
  EXPECT_TRUE(login.Value);

  // An unknown name gives the Unknown kind rather than an error, unlike the known names in the
  // refused list.
  EXPECT_EQ(Read(document, R"(<command name="make_coffee"/>)").Kind, TDeskCommandKind::Unknown);
}

TEST(DeskCommand, ACommandThatDoesNotReadIsRefused) {
  // The refused texts cover a missing height, a width that is not a number, a nat_res of "1", an
  // unknown or missing lock status, set_settings without its settings element, a login status that
  // is not a number, a message without a title, and two known names with no content at all.
  const char* kRefused[] = {
      R"(<command name="get_screenshot"><width>320</width><nat_res>true</nat_res></command>)",
      R"(<command name="get_screenshot"><width>wide</width><height>2</height><nat_res>1</nat_res></command>)",
      R"(<command name="set_lock_status"><lock_status>lsOpen</lock_status></command>)",
      R"(<command name="set_lock_status"/>)",
      R"(<command name="set_settings"><ui_switches/></command>)",
      R"(<command name="set_login_status"><set_login_status>maybe</set_login_status></command>)",
      R"(<command name="send_message"><message>no title</message></command>)",
      R"(<command name="send_banners"/>)",
      R"(<command name="cancel_message"/>)",
  };
  for (const char* text : kRefused) {
    // Each text gets a fresh document, so nothing from an earlier text is left over.
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(text)) << text;
    EXPECT_THROW(ReadDeskCommand(document.document_element()), locallink::ELinkError) << text;
  }
}

}  // namespace
}  // namespace kestrum

// TSettings in memory: defaults, the rules for applying settings elements, the
// derived addresses and the documents handed on to UI modules.
#include "tests/support/log_capture.h"
#include "common/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/logger.h"

namespace kestrum {
namespace {

using testing::TLogCapture;

pugi::xml_document Parse(const std::string& xml) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
  return doc;
}

TEST(SettingsTest, CreateAppliesTheDefaults) {
  TLogCapture log;
  TSettings s;
  EXPECT_EQ(s.ServerUrl(), "");
  EXPECT_EQ(s.ListenerPort(), 8087);
  EXPECT_EQ(s.IMAlivePeriod(), 30000);
  EXPECT_EQ(s.BannerTimeout(), 15000);
  EXPECT_EQ(s.NetworkOutageTimeout(), 180000);
  EXPECT_FALSE(s.LockOnNetworkFailure());
  EXPECT_TRUE(s.PermitLaunchMeteredSoftOnNetworkOutage());
  EXPECT_EQ(s.PasswordHash(), "Hv2TnKp9cYeRj7uWsAq4mD==");
  EXPECT_EQ(s.MachineName(), "");
  EXPECT_EQ(s.RoomName(), "");
  EXPECT_FALSE(s.UseWebsockets());
  EXPECT_EQ(s.IdleTimeoutAction(), 0);
  EXPECT_EQ(s.WebsocketTimeout(), 20000);
  EXPECT_EQ(s.InactivityTime(), "");
  EXPECT_EQ(s.InactivityFormShowTime(), "1");
  EXPECT_EQ(s.LoginScreenMessage(), "");
  EXPECT_FALSE(s.EnableSessionLimit());
  EXPECT_FALSE(s.SessionLimitOnly4Nonadmins());
  EXPECT_EQ(s.BypassAccounts(), "");
  EXPECT_EQ(s.ChtlButtonSettings(), nullptr);
  // An empty address falls back to the local base.
  EXPECT_EQ(s.ServerURI(), "http://127.0.0.1/kestrum");
  EXPECT_EQ(s.GuardServerURL(), "http://127.0.0.1/kestrum/guard");
  EXPECT_TRUE(log.Has("Wrong settings \xE2\x80\x93 Server URL is empty"));
}

TEST(SettingsTest, UrlGettersFollowTheServerUrl) {
  TSettings s;
  s.SetServerUrl("lab.example");
  EXPECT_EQ(s.ServerURI(), "http://lab.example:8080/kestrum");
  EXPECT_EQ(s.GuardServerURL(), "http://lab.example:8080/kestrum/guard");
  EXPECT_EQ(s.UpdateURL(), "http://lab.example:8080/kestrum/update");
  EXPECT_EQ(s.BannerServletURL(), "http://lab.example:8080/kestrum/get_banner");
  EXPECT_EQ(s.AutoLogonInfoURL(), "http://lab.example:8080/kestrum/autologon-info");
  EXPECT_EQ(s.CheckUserURL(), "http://lab.example:8080/kestrum/check-user");
  s.SetServerUrl("http://lab.example:8080/other/");
  EXPECT_EQ(s.GuardServerURL(), "http://lab.example:8080/other/guard");
}

TEST(SettingsTest, BrokenAddressKeepsTheOldBaseAndHidesThePassword) {
  TLogCapture log;
  TSettings s;
  s.SetServerUrl("https://admin:topsecret@lab.example/");
  EXPECT_EQ(s.ServerURI(), "https://admin:topsecret@lab.example:8080/kestrum");
  s.SetServerUrl("admin:topsecret@lab example:99999");
  EXPECT_EQ(s.ServerUrl(), "admin:topsecret@lab example:99999");
  EXPECT_EQ(s.ServerURI(), "https://admin:topsecret@lab.example:8080/kestrum");
  EXPECT_TRUE(log.Has("Try to update server url: https://admin:***@lab.example/"));
  EXPECT_TRUE(log.AnyContains("Error getting server URI "));
  EXPECT_FALSE(log.AnyContains("topsecret"));
}

// Values every case starts from, none of them defaults.
void Preset(TSettings& s) {
  s.SetServerUrl("old.example");
  s.SetListenerPort(1111);
  s.SetIMAlivePeriod(2222);
  s.SetUseWebsockets(true);
  s.SetPasswordHash("OLDHASH");
  s.SetMachineName("PC-1");
  s.SetRoomName("R1");
  s.SetInactivityTime("15");
  s.SetInactivityFormShowTime("2");
  s.SetLoginScreenMessage("hello");
  s.SetBypassAccounts("admin");
  auto chtl = std::make_shared<TChtlButtonSettings>();
  chtl->FWidth = 10;
  chtl->FColor = "red";
  s.SetChtlButtonSettings(chtl);
}

struct FillCase {
  const char* name;
  const char* children;  // inside <settings>
  bool additional;
  bool throws;
  std::function<void(const TSettings&)> check;
};

TEST(SettingsTest, FillSettingsRules) {
  const FillCase cases[] = {
      {"letters in listener_port stop the reading there", R"(
         <server_url>new.example</server_url><listener_port>80a</listener_port>
         <i_am_alive_period>5000</i_am_alive_period><adv_use_ws>false</adv_use_ws>)",
       false, true,
       [](const TSettings& s) {
         EXPECT_EQ(s.ServerUrl(), "new.example");  // read before the bad value
         EXPECT_EQ(s.ListenerPort(), 1111);
         EXPECT_EQ(s.IMAlivePeriod(), 2222);  // after it: untouched
         EXPECT_TRUE(s.UseWebsockets());
         EXPECT_NE(s.ChtlButtonSettings(), nullptr);
       }},
      {"a word in a Boolean is an error", "<adv_use_ws>yes</adv_use_ws>", false, true,
       [](const TSettings& s) { EXPECT_TRUE(s.UseWebsockets()); }},
      {"Booleans in any case and as numbers", R"(
         <lock_on_network_outage>TRUE</lock_on_network_outage>
         <permit_launch_soft_on_net_outage>False</permit_launch_soft_on_net_outage>
         <adv_use_ws>0</adv_use_ws><enable_session_limit>-1</enable_session_limit>
         <sl_only_4_nonadmins>tRuE</sl_only_4_nonadmins>)",
       false, false,
       [](const TSettings& s) {
         EXPECT_TRUE(s.LockOnNetworkFailure());
         EXPECT_FALSE(s.PermitLaunchMeteredSoftOnNetworkOutage());
         EXPECT_FALSE(s.UseWebsockets());
         EXPECT_TRUE(s.EnableSessionLimit());
         EXPECT_TRUE(s.SessionLimitOnly4Nonadmins());
       }},
      {"every number", R"(
         <listener_port>9000</listener_port><i_am_alive_period>1000</i_am_alive_period>
         <banner_timeout>3000</banner_timeout><network_outage_timeout>4000</network_outage_timeout>
         <ws_timeout>5000</ws_timeout>)",
       false, false,
       [](const TSettings& s) {
         EXPECT_EQ(s.ListenerPort(), 9000);
         EXPECT_EQ(s.IMAlivePeriod(), 1000);
         EXPECT_EQ(s.BannerTimeout(), 3000);
         EXPECT_EQ(s.NetworkOutageTimeout(), 4000);
         EXPECT_EQ(s.WebsocketTimeout(), 5000);
       }},
      {"empty elements keep their values", R"(
         <server_url>  </server_url><listener_port/><adv_use_ws></adv_use_ws>
         <password_hash/><workstation_name/><room_name></room_name>)",
       false, false,
       [](const TSettings& s) {
         EXPECT_EQ(s.ServerUrl(), "old.example");
         EXPECT_EQ(s.ListenerPort(), 1111);
         EXPECT_TRUE(s.UseWebsockets());
         EXPECT_EQ(s.PasswordHash(), "OLDHASH");
         EXPECT_EQ(s.MachineName(), "PC-1");
         EXPECT_EQ(s.RoomName(), "R1");
       }},
      {"texts replace", R"(
         <password_hash>kAFQmDzST7DWlj99KOF/cg==</password_hash><workstation_name>PC-7</workstation_name>
         <room_name>Lab B</room_name>)",
       false, false,
       [](const TSettings& s) {
         EXPECT_EQ(s.PasswordHash(), "kAFQmDzST7DWlj99KOF/cg==");
         EXPECT_EQ(s.MachineName(), "PC-7");
         EXPECT_EQ(s.RoomName(), "Lab B");
       }},
      {"idle_timeout_action 1600 means log off", "<idle_timeout_action>1600</idle_timeout_action>", false,
       false, [](const TSettings& s) { EXPECT_EQ(s.IdleTimeoutAction(), 1501); }},
      {"idle_timeout_action known value", "<idle_timeout_action>1503</idle_timeout_action>", false, false,
       [](const TSettings& s) { EXPECT_EQ(s.IdleTimeoutAction(), 1503); }},
      {"idle_timeout_action empty means log off", "<idle_timeout_action/>", false, false,
       [](const TSettings& s) { EXPECT_EQ(s.IdleTimeoutAction(), 1501); }},
      {"idle_timeout_action missing stays 0", "<listener_port>1</listener_port>", false, false,
       [](const TSettings& s) { EXPECT_EQ(s.IdleTimeoutAction(), 0); }},
      {"inactivity_time with a word is cleared", R"(
         <inactivity_time>12abc</inactivity_time><logoff_warning_time>x</logoff_warning_time>)",
       false, false,
       [](const TSettings& s) {
         EXPECT_EQ(s.InactivityTime(), "");
         EXPECT_EQ(s.InactivityFormShowTime(), "");
       }},
      {"inactivity_time number", "<inactivity_time>30</inactivity_time><logoff_warning_time>5</logoff_warning_time>",
       false, false,
       [](const TSettings& s) {
         EXPECT_EQ(s.InactivityTime(), "30");
         EXPECT_EQ(s.InactivityFormShowTime(), "5");
       }},
      {"login_s_m and bypass_accounts present but empty are cleared", "<login_s_m/><bypass_accounts></bypass_accounts>",
       false, false,
       [](const TSettings& s) {
         EXPECT_EQ(s.LoginScreenMessage(), "");
         EXPECT_EQ(s.BypassAccounts(), "");
       }},
      {"missing texts keep their values", "<adv_use_ws>true</adv_use_ws>", false, false,
       [](const TSettings& s) {
         EXPECT_EQ(s.LoginScreenMessage(), "hello");
         EXPECT_EQ(s.BypassAccounts(), "admin");
         EXPECT_EQ(s.InactivityTime(), "15");
       }},
      {"login_s_m kept as sent", "<login_s_m>  Welcome &amp; <![CDATA[<b>]]> \xC3\xA9t\xC3\xA9 </login_s_m>", false,
       false, [](const TSettings& s) { EXPECT_EQ(s.LoginScreenMessage(), "  Welcome & <b> \xC3\xA9t\xC3\xA9 "); }},
      {"main settings without chtl drop the button", "<adv_use_ws>true</adv_use_ws>", false, false,
       [](const TSettings& s) { EXPECT_EQ(s.ChtlButtonSettings(), nullptr); }},
      {"additional settings without chtl keep it", "<enable_session_limit>1</enable_session_limit>", true, false,
       [](const TSettings& s) {
         ASSERT_NE(s.ChtlButtonSettings(), nullptr);
         EXPECT_EQ(s.ChtlButtonSettings()->Width(), 10);
       }},
      {"partial chtl resets the rest to defaults",
       R"(<chtl enabled="all" width="40" font="x" font_bold="TRUE" action="restart"/>)", false, false,
       [](const TSettings& s) {
         const auto chtl = s.ChtlButtonSettings();
         ASSERT_NE(chtl, nullptr);
         TChtlButtonSettings expected;
         expected.FEnabled = "all";
         expected.FWidth = 40;
         expected.FFontBold = true;
         expected.FButtonClickAction = "restart";
         EXPECT_EQ(*chtl, expected);  // color "red" and unreadable font are back to defaults
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSettings s;
    Preset(s);
    const auto doc = Parse(std::string("<settings>") + c.children + "</settings>");
    if (c.throws) {
      EXPECT_THROW(s.FillSettings(doc.document_element(), c.additional), ESettingsError);
    } else {
      EXPECT_NO_THROW(s.FillSettings(doc.document_element(), c.additional));
    }
    c.check(s);
  }
}

TEST(SettingsTest, InactivityTimeNotifiesOnlyChanges) {
  TSettings s;
  std::vector<std::string> seen;  // the value as the handler reads it back
  TSettings* sender = nullptr;
  s.SetOnInactivityTimeChanged([&](TSettings& Sender) {
    sender = &Sender;
    seen.push_back(Sender.InactivityTime());
  });
  s.SetInactivityTime("20");
  s.SetInactivityTime("20");
  EXPECT_EQ(sender, &s);
  // A number followed by a word switches the idle watch off, and says so.
  s.FillSettings("<settings><inactivity_time>12abc</inactivity_time></settings>");
  s.FillSettings("<settings><inactivity_time/></settings>");  // already empty: no change
  s.SetInactivityTime("20");
  s.SetDefaults();  // clears without a notification
  EXPECT_EQ(s.InactivityTime(), "");
  EXPECT_EQ(seen, (std::vector<std::string>{"20", "", "20"}));
}

TEST(SettingsTest, SetDefaultsKeepsNamesActionAndButton) {
  TSettings s;
  Preset(s);
  s.SetIdleTimeoutAction(1502);
  s.SetDefaults();
  EXPECT_EQ(s.ServerUrl(), "");
  EXPECT_EQ(s.ServerURI(), "http://127.0.0.1/kestrum");
  EXPECT_EQ(s.ListenerPort(), 8087);
  EXPECT_EQ(s.PasswordHash(), TSettings::kDefaultPasswordHash);
  EXPECT_EQ(s.LoginScreenMessage(), "");
  EXPECT_EQ(s.MachineName(), "PC-1");
  EXPECT_EQ(s.RoomName(), "R1");
  EXPECT_EQ(s.IdleTimeoutAction(), 1502);
  EXPECT_NE(s.ChtlButtonSettings(), nullptr);
}

TEST(SettingsTest, DocumentsForUiModulesCarryNoSecretUnlessAsked) {
  TSettings s;
  Preset(s);
  s.SetIdleTimeoutAction(1503);
  s.SetPasswordHash("kAFQmDzST7DWlj99KOF/cg==");
  const std::string forUi = s.ToXmlString();
  EXPECT_EQ(forUi.find("password_hash"), std::string::npos);
  EXPECT_EQ(forUi.find("kAFQmDzST7DWlj99KOF/cg=="), std::string::npos);
  EXPECT_EQ(forUi.rfind("<settings>", 0), 0u) << forUi;  // no declaration

  pugi::xml_document doc;
  s.SaveSettings(doc.append_child("status").append_child("settings"));
  EXPECT_FALSE(doc.child("status").child("settings").child("password_hash"));
  EXPECT_TRUE(doc.child("status").child("settings").child("chtl"));

  // The full form applied elsewhere reproduces every value.
  TSettings copy;
  copy.FillSettings(s.ToXmlString(true));
  EXPECT_EQ(copy.ToXmlString(true), s.ToXmlString(true));
  EXPECT_EQ(copy.PasswordHash(), "kAFQmDzST7DWlj99KOF/cg==");
}

TEST(SettingsTest, MalformedTextChangesNothing) {
  TSettings s;
  Preset(s);
  const std::string before = s.ToXmlString(true);
  EXPECT_THROW(s.FillSettings("<settings><listener_port>1</listener_port>"), ESettingsError);
  EXPECT_THROW(s.FillSettings(""), ESettingsError);
  EXPECT_EQ(s.ToXmlString(true), before);
}

// Readers on other threads while settings are applied; meaningful under TSan.
TEST(SettingsTest, PropertiesCanBeReadWhileSettingsChange) {
  TSettings s;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::size_t seen = 0;
    do {
      seen += s.GuardServerURL().size() + s.LoginScreenMessage().size() + s.InactivityTime().size();
      if (const auto chtl = s.ChtlButtonSettings()) seen += chtl->Enabled().size();
      seen += static_cast<std::size_t>(s.ListenerPort());
    } while (!done.load());
    EXPECT_GT(seen, 0u);
  });
  for (int i = 0; i < 200; ++i) {
    s.FillSettings("<settings><server_url>lab" + std::to_string(i) + "</server_url><listener_port>" +
                   std::to_string(9000 + i) + "</listener_port><inactivity_time>" + std::to_string(i) +
                   "</inactivity_time><login_s_m>message " + std::to_string(i) + "</login_s_m>" +
                   (i % 2 ? "<chtl enabled=\"x\"/>" : "") + "</settings>");
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(s.ServerUrl(), "lab199");
}

}  // namespace
}  // namespace kestrum

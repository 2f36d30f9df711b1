// The station state packet: what goes out for each protocol version, when the
// server may be told "no change", how a control state is applied section by
// section, the application lists and their saved copy, and the packet id that
// keeps a late websocket answer out of the next round.
#include "service/serverlink/app_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/logger.h"
#include "common/settings.h"
#include "common/utils.h"
#include "service/control/locker.h"
#include "service/host/sync_event.h"
#include "service/serverlink/logon_event.h"
#include "service/serverlink/user_cache.h"
#include "service/sessions/user_session.h"
#include "common/xml_input.h"
#include "tests/support/log_capture.h"
#include "tests/support/nested_xml.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using testing::ScopedPlatform;
using testing::TempRoot;

using testing::NestedElements;
using testing::TLogCapture;
using testing::UnclosedElements;

// A hash of the kind the server hands out (Base64 of 16 bytes).
constexpr const char* kPasswordHash = "kAHHuPzBC9QOgt10VAS/im==";

// A catalogue of three templates. Id 2 uses the alternative form with its fields inside an app
// element, and modifytime becomes AppCacheUpdateTime.
constexpr const char* kCatalogue =
    R"(<app_cache modifytime="1700000000">)"
    R"(<application id="1"><path>*\gimp.exe</path><company>*</company><version>*</version><name>*</name></application>)"
    R"(<application id="2"><app><path>*\game.exe</path><company>*</company><version>*</version><name>*</name></app></application>)"
    R"(<application id="3"><path>*\cad.exe</path><company>*</company><version>*</version><name>*</name></application>)"
    R"(</app_cache>)";

// Template ids in list order, for comparing lists.
std::vector<std::int32_t> Ids(const TProcessTemplateList& AList) {
  std::vector<std::int32_t> ids;
  for (const auto& item : AList) ids.push_back(item.FId);
  return ids;
}

// Wraps a control state into a server answer. The version attribute defaults to 2.2, the form most
// tests expect.
std::string Answer(const std::string& AControlState, const std::string& AVersion = "2.2") {
  return "<answer version=\"" + AVersion + "\"><control_state>" + AControlState + "</control_state></answer>";
}

// A parse failure fails the test, but the empty document is still returned so the caller's checks
// fail in turn.
pugi::xml_document Parse(const std::string& AXml) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(AXml.c_str())) << AXml;
  return doc;
}

// Reads the file whole in binary; a missing file gives an empty string.
std::string ReadAll(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AppStateTest : public ::testing::Test {
 protected:
  // The password hash is the station secret that the saved list is encrypted with.
  void SetUp() override { settings.SetPasswordHash(kPasswordHash); }

  // A multi-session station with a remote session 3 from PC-12 and a console session 2.
  void MultiSession() {
    // The simulated session list lies under the platform root. Session 3 has a client host and
    // session 2 has none, so session 2 is the console entry.
    root.WriteFile("sim/sessions.json", R"([
      {"id": 2, "domain": "LAB", "user": "alice", "state": "active"},
      {"id": 3, "domain": "LAB", "user": "bob", "client_host": "PC-12", "state": "active"}])");
    // The flag must be set before Context() first runs, because the user cache and journal take it
    // when they are built.
    facts.SupportMultipleSessions = true;
    sessions = std::make_unique<TUserSessionsList>(stTerminalServer, std::chrono::milliseconds(0));
    sessions->AddUserSession(2, "LAB\\alice");
    sessions->AddUserSession(3, "LAB\\bob");
  }

  // The state is built on first use, so a test can change facts, sessions or callbacks first;
  // tests reset it to start over.
  TApplicationState& State() {
    if (!state) state = std::make_unique<TApplicationState>(Context());
    return *state;
  }

  // The user cache and journal are built once and survive state.reset(), so journal events outlive
  // a new state unless a test also resets journal. Full names are faked as Full followed by the
  // user name.
  TApplicationStateContext Context() {
    if (!journal) {
      users = std::make_unique<TUserCache>(facts.SupportMultipleSessions,
                                           [](std::string_view u) { return "Full " + std::string(u); });
      TGuardEventsInfo::TOptions options;
      options.MultiSession = facts.SupportMultipleSessions;
      options.ComputerName = "LAB-07";
      journal = std::make_unique<TGuardEventsInfo>(*users, options);
    }
    TApplicationStateContext context;
    context.Settings = &settings;
    context.Journal = journal.get();
    context.ConsoleLocker = &console;
    context.Sessions = sessions.get();
    context.Facts = facts;
    // The callbacks read fixture fields when called, so changing now, logLevel or interactiveUser
    // affects the next packet.
    context.Now = [this] { return now; };
    context.LogControllerLevel = [this] { return logLevel; };
    context.BannerUpdateTime = [] { return std::string("1"); };
    context.InteractiveUserPresent = [this] { return interactiveUser; };
    context.SendSettingsToUIModules = [this](const std::string& text) { pushedSettings.push_back(text); };
    context.ResponseReceivedEvent = &answerEvent;
    return context;
  }

  // Makes the server's version the given one.
  void Version(const std::string& AVersion) {
    // Any accepted answer records its version attribute, and that version decides which elements
    // later packets carry.
    ASSERT_TRUE(State().ProcessState(Answer("<lock_status>unlocked</lock_status>", AVersion)));
  }

  TempRoot root;
  ScopedPlatform platform{root};
  TLogCapture log;
  TSettings settings;
  // The locker clock starts far from zero so that adding 61 minutes can carry an unlock past its
  // hour.
  std::chrono::steady_clock::time_point lockerNow{std::chrono::hours(1000)};
  TLocker console{"", {}, [this] { return lockerNow; }};
  TStationFacts facts{.ProgramVersion = "5.2.1.7", .OSVersion = "6.1.0", .Is64BitOS = true};
  std::unique_ptr<TUserSessionsList> sessions;
  std::unique_ptr<TUserCache> users;
  std::unique_ptr<TGuardEventsInfo> journal;
  TDateTime now = 45000.5;
  std::optional<int> logLevel;
  bool interactiveUser = false;
  std::vector<std::string> pushedSettings;
  TSyncEvent answerEvent{true};
  std::unique_ptr<TApplicationState> state;
};

// ---------------------------------------------------------------------------
// The outbound packet

TEST_F(AppStateTest, PacketElementsFollowTheServersVersionComparedAsText) {
  struct Case {
    const char* version;
    bool loginState, userDetails, events, clientTime, users;
  };
  // Versions are compared as text, so 2.10 sorts below 2.2 and gets none of the newer elements.
  // From 2.5 on, users is added and user details are left out of login_state.
  const Case cases[] = {
      {"1.0", false, false, false, false, false},
      {"2.2", true, true, true, true, false},
      {"2.10", false, false, false, false, false},  // below "2.2" as text
      {"2.5", true, false, true, true, true},
  };
  State();
  // One user change gives the packet events and a login state to report.
  journal->UserChanged("", "LAB\\alice", "", false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Version(c.version);
    bool noChange = true;
    const auto doc = Parse(State().CreateResponse(noChange));
    const auto command = doc.child("command");
    EXPECT_STREQ(command.attribute("version").value(), "5.2.1.7");
    EXPECT_STREQ(command.child_value("name"), "i_am_alive");
    // No packet id has been made, so the command has no id attribute.
    EXPECT_FALSE(command.attribute("id"));
    const auto active = command.child("active_state");
    ASSERT_TRUE(active);
    EXPECT_EQ(bool(active.child("login_state")), c.loginState);
    EXPECT_EQ(bool(active.child("login_state").child("user_name")), c.userDetails);
    EXPECT_EQ(bool(command.child("events")), c.events);
    EXPECT_EQ(bool(command.child("client_time")), c.clientTime);
    EXPECT_EQ(bool(command.child("users")), c.users);
    // tcs is written only on a multi-session station.
    EXPECT_FALSE(command.child("tcs"));  // single-session station
  }
}

TEST_F(AppStateTest, ActiveStateCarriesTheStationsState) {
  Version("2.2");
  journal->UserChanged("", "LAB\\alice", "", true);
  console.SetLocked(lsHalflocked);
  State().SetNeedAddGuardPort(true);
  logLevel = 9;
  {
    // The running-app list is guarded by FCSRunningApps, so the test fills it under that lock just
    // as the state reads it.
    std::lock_guard lock(State().LMData().FCSRunningApps);
    State().LMData().FRunningObservedApps = {5, 7};
  }
  // A packet id made before the packet appears as the command's id attribute.
  const std::string id = State().NewPacketId();

  bool noChange = true;
  const auto doc = Parse(State().CreateResponse(noChange));
  EXPECT_FALSE(noChange);
  const auto command = doc.child("command");
  EXPECT_EQ(command.attribute("id").value(), id);
  EXPECT_STREQ(command.child_value("client_time"), TUtils::formatUTCTime(now).c_str());

  std::vector<std::string> names;
  for (const auto child : command.child("active_state").children()) names.emplace_back(child.name());
  // The order of the active_state children is part of the format.
  const std::vector<std::string> expected = {"listener_port",        "logging_level",          "os_ver",
                                             "lock_status",          "settings_update_time",   "sl_settings_update_time",
                                             "banner_update_time",   "app_cache_update_time",  "login_state",
                                             "applications_state"};
  EXPECT_EQ(names, expected);
  const auto active = command.child("active_state");
  // The port is sent because SetNeedAddGuardPort(true) was called.
  EXPECT_STREQ(active.child_value("listener_port"), "8087");
  // logLevel 9 is clamped to 6.
  EXPECT_STREQ(active.child_value("logging_level"), "6");  // above 6 is sent as 6
  EXPECT_STREQ(active.child_value("os_ver"), "6.1.0");
  EXPECT_STREQ(active.child("os_ver").attribute("is64bit").value(), "true");
  EXPECT_STREQ(active.child("os_ver").attribute("ms").value(), "false");
  EXPECT_STREQ(active.child("os_ver").attribute("vdi").value(), "none");
  EXPECT_STREQ(active.child_value("lock_status"), "halflocked");
  EXPECT_STREQ(active.child_value("banner_update_time"), "1");
  const auto login = active.child("login_state");
  EXPECT_STREQ(login.attribute("state").value(), "logon");
  EXPECT_STREQ(login.attribute("user_id").value(), "0");
  EXPECT_STREQ(login.child_value("user_name"), "alice");
  EXPECT_STREQ(login.child_value("domain_name"), "LAB");
  EXPECT_STREQ(login.child_value("full_name"), "Full alice");
  EXPECT_STREQ(login.child_value("isadmin"), "true");
  std::vector<std::string> apps;
  for (const auto app : active.child("applications_state").children("application_state")) {
    apps.push_back(std::string(app.attribute("id").value()) + "/" + app.attribute("restrict").value() + "/" +
                   app.attribute("modifytime").value());
  }
  // Each running app is reported as id/restrict/modifytime; here restrict is no for both and
  // modifytime equals the id.
  EXPECT_EQ(apps, (std::vector<std::string>{"5/no/5", "7/no/7"}));

  // The port goes once after a registration; file logging switched off is -1.
  logLevel = -1;
  // A logoff changes the state to logoff and drops user_id.
  journal->UserChanged("LAB\\alice", "", "", false);
  const auto next = Parse(State().CreateResponse(noChange));
  const auto nextActive = next.child("command").child("active_state");
  // The port went in the previous packet, so it is not sent again.
  EXPECT_FALSE(nextActive.child("listener_port"));
  EXPECT_STREQ(nextActive.child_value("logging_level"), "-1");
  EXPECT_STREQ(nextActive.child("login_state").attribute("state").value(), "logoff");
  EXPECT_FALSE(nextActive.child("login_state").attribute("user_id"));

  // With no level known, logging_level is left out entirely.
  logLevel.reset();
  const auto third = Parse(State().CreateResponse(noChange));
  EXPECT_FALSE(third.child("command").child("active_state").child("logging_level"));
}

TEST_F(AppStateTest, MultiSessionPacketListsTerminalClientsAndKeysTheUserByHost) {
  MultiSession();
  Version("2.2");
  journal->UserChanged("", "LAB\\alice", "", "", nullptr, false);
  {
    // Host names match without case: pc-12 finds PC-12.
    auto bob = sessions->GetUserSessionByHostname("pc-12");
    std::lock_guard lock(bob->LMData().FCSRunningApps);
    bob->LMData().FRunningObservedApps = {4};
  }
  bool noChange = true;
  const auto doc = Parse(State().CreateResponse(noChange));
  const auto tcs = doc.child("command").child("tcs");
  ASSERT_TRUE(tcs);
  const auto tc = tcs.child("tc");
  EXPECT_STREQ(tc.attribute("hostname").value(), "PC-12");
  EXPECT_STREQ(tc.child("application_state").attribute("id").value(), "4");
  // Only the remote session writes a tc entry.
  EXPECT_FALSE(tc.next_sibling("tc"));  // the console entry writes nothing
  // The console user is known by name and (empty) host name.
  EXPECT_STREQ(doc.child("command").child("active_state").child("login_state").attribute("user_id").value(), "0");
}

// ---------------------------------------------------------------------------
// No change

TEST_F(AppStateTest, NoChangeNeedsSameContentAKnownCodeAndNoPendingRelock) {
  Version("2.2");
  bool noChange = true;
  State().CreateResponse(noChange);
  // Without a code from the server a packet is never marked no change, even when it is identical
  // to the last.
  EXPECT_FALSE(noChange) << "no code known yet";
  State().CreateResponse(noChange);
  EXPECT_FALSE(noChange) << "no code known yet";

  ASSERT_TRUE(State().ProcessState(Answer("<lock_status>unlocked</lock_status><nochange>4711</nochange>")));
  EXPECT_EQ(State().NoChangeCode(), "4711");
  // The first packet after the code stores the content, and the next one is compared with it.
  State().CreateResponse(noChange);
  // Only client_time differs, and it is left out of the comparison, though it is still written.
  now += 1.0;  // only client_time differs
  const std::string packet = State().CreateResponse(noChange);
  EXPECT_TRUE(noChange);
  EXPECT_NE(packet.find("client_time"), std::string::npos);

  // A new event changes the content once; the identical packet after it is no change again.
  journal->UserChanged("", "LAB\\alice", "", false);  // new content
  State().CreateResponse(noChange);
  EXPECT_FALSE(noChange);
  State().CreateResponse(noChange);
  EXPECT_TRUE(noChange);

  // An instructor's unlock older than an hour forces a full packet.
  console.SetAdminLocked(false);
  State().CreateResponse(noChange);  // the lock status stays "unlocked": content unchanged
  EXPECT_TRUE(noChange);
  // 61 minutes takes the unlock past one hour: a full packet is forced and the relock need is
  // logged.
  lockerNow += std::chrono::minutes(61);
  log.Clear();
  State().CreateResponse(noChange);
  EXPECT_FALSE(noChange);
  EXPECT_TRUE(log.Has("Console user need to relock"));
  console.SetAdminLocked(true);  // a lock is accepted and ends the relock need
  State().CreateResponse(noChange);
  State().CreateResponse(noChange);
  EXPECT_TRUE(noChange);

  // A reset forgets the code until the server sends a new one.
  State().SetConnectionPassword({1, 2, 3});
  State().ResetApplication();
  EXPECT_TRUE(State().ConnectionPassword().empty());
  EXPECT_EQ(State().NoChangeCode(), "");
  State().CreateResponse(noChange);
  EXPECT_FALSE(noChange);
}

TEST_F(AppStateTest, NoChangeCodeMustBeDigitsOnly) {
  struct Case {
    const char* code;
    bool taken;
  };
  // Only digits are taken, after surrounding spaces are trimmed. A sign, letters, inner spaces,
  // empty text and the 19-digit code are refused and logged.
  const Case cases[] = {{"0042", true}, {"12a", false}, {"-5", false}, {"", false}, {"1 2", false},
                        {"1234567890123456789", false}, {" 17 ", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A fresh state per case keeps a code accepted earlier from lingering.
    state.reset();
    log.Clear();
    ASSERT_TRUE(State().ProcessState(
        Answer(std::string("<lock_status>unlocked</lock_status><nochange>") + c.code + "</nochange>")));
    EXPECT_EQ(State().CanUseNoChangeMode(), c.taken);
    EXPECT_EQ(log.AnyStartsWith("Packet decoding error (no change)"), !c.taken);
  }
}

// ---------------------------------------------------------------------------
// Control states

TEST_F(AppStateTest, OneBadSectionDoesNotStopTheOthers) {
  struct Case {
    const char* name;
    std::string nochange, settings, handshake, apps;
    bool bannersThrow, updateThrow;
    const char* logPrefix;
  };
  // Good forms of each section. Each case swaps one of them for a bad form or makes one callback
  // throw.
  const std::string goodNochange = "<nochange>77</nochange>";
  const std::string goodSettings = "<settings><room_name>Lab 2</room_name></settings>";
  const std::string goodHandshake = "<event_handshake><last>1</last></event_handshake>";
  const std::string goodApps = std::string("<apps>") + kCatalogue + "<restrict><id>2</id></restrict></apps>";
  const Case cases[] = {
      {"no change", "<nochange>7x</nochange>", goodSettings, goodHandshake, goodApps, false, false,
       "Packet decoding error (no change)"},
      {"banners", goodNochange, goodSettings, goodHandshake, goodApps, true, false, "Banners decoding error boom"},
      {"settings", goodNochange, "<settings><listener_port>abc</listener_port></settings>", goodHandshake, goodApps,
       false, false, "Packet decoding error (settings) "},
      {"handshake", goodNochange, goodSettings, "<event_handshake><last>one</last></event_handshake>", goodApps,
       false, false, "Packet decoding error (event handshake) "},
      {"updates", goodNochange, goodSettings, goodHandshake, goodApps, false, true,
       "Packet decoding error (updates) boom"},
      {"apps", goodNochange, goodSettings, goodHandshake,
       "<apps><app_cache><application id=\"9\"><path>x</path></application></app_cache></apps>", false, false,
       "Packet decoding error in application tag "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.reset();
    // The journal is reset so that the two user events below get ids 1 and 2.
    journal.reset();
    log.Clear();
    auto context = Context();
    int bannerCalls = 0;
    int updateCalls = 0;
    // The callbacks count their calls, showing that each runs exactly once even when another
    // section fails.
    context.LoadBanners = [&](const pugi::xml_node&) {
      ++bannerCalls;
      if (c.bannersThrow) throw std::runtime_error("boom");
    };
    context.ProcessUpdate = [&](const pugi::xml_node&) {
      ++updateCalls;
      if (c.updateThrow) throw std::runtime_error("boom");
    };
    state = std::make_unique<TApplicationState>(context);
    journal->UserChanged("", "LAB\\alice", "", false);
    // A logon then a logoff make journal events 1 and 2. The good handshake, last=1, acknowledges
    // event 1 and leaves event 2.
    journal->UserChanged("LAB\\alice", "", "", false);
    settings.SetRoomName("old room");

    // Every section is present once, so one bad section must leave the others applied.
    ASSERT_TRUE(State().ProcessState(Answer("<lock_status>locked</lock_status>" + c.nochange +
                                            "<banners banner_update_time=\"5\"/>" + c.settings +
                                            "<settings_update_time>S1</settings_update_time>" + c.handshake +
                                            "<update id=\"u1\"/>" + c.apps)));
    EXPECT_TRUE(log.AnyStartsWith(c.logPrefix));
    const std::string name = c.name;
    // The lock status is applied whichever section fails.
    EXPECT_EQ(console.LockedStatus(), lsLocked);
    EXPECT_EQ(State().NoChangeCode(), name == "no change" ? "" : "77");
    EXPECT_EQ(bannerCalls, 1);
    EXPECT_EQ(updateCalls, 1);
    // Refused settings keep the previous room name.
    EXPECT_EQ(settings.RoomName(), name == "settings" ? "old room" : "Lab 2");
    // Settings that were refused are not acknowledged by echoing their update time.
    EXPECT_EQ(State().SettingsUpdateTime(), name == "settings" ? "" : "S1");
    // A bad handshake acknowledges nothing, so both events stay.
    const std::vector<std::int32_t> events =
        name == "handshake" ? std::vector<std::int32_t>{1, 2} : std::vector<std::int32_t>{2};
    EXPECT_EQ(journal->EventIds(), events);
    // A bad catalogue changes nothing, so the forbidden list stays empty.
    EXPECT_EQ(Ids(State().LMData().ForbiddenApps()),
              name == "apps" ? std::vector<std::int32_t>{} : std::vector<std::int32_t>{2});
  }
}

TEST_F(AppStateTest, MissingLockStatusAppliesNothing) {
  const std::string rest = "<nochange>5</nochange><settings_update_time>S9</settings_update_time>"
                           "<apps>" + std::string(kCatalogue) + "</apps>";
  struct Case {
    const char* name;
    std::string answer;
  };
  // Without lock_status, without control_state, not XML, empty, or over kMaxAnswerSize:
  // ProcessState returns false and no part of the answer is applied.
  const Case cases[] = {
      {"no lock_status", Answer(rest)},
      {"no control_state", "<answer version=\"2.5\"><lock_status>locked</lock_status></answer>"},
      {"not XML", "<answer><control_state>"},
      {"empty", ""},
      {"too large", Answer("<lock_status>locked</lock_status>" + rest + "<pad>" +
                           std::string(TApplicationState::kMaxAnswerSize, 'x') + "</pad>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.reset();
    log.Clear();
    EXPECT_FALSE(State().ProcessState(c.answer));
    EXPECT_TRUE(log.AnyStartsWith("App state process state error "));
    EXPECT_EQ(console.LockedStatus(), lsUnlocked);
    EXPECT_FALSE(State().CanUseNoChangeMode());
    EXPECT_EQ(State().SettingsUpdateTime(), "");
    EXPECT_TRUE(State().AppCacheIds().empty());
    // Nothing was applied, so the saved list was never written.
    EXPECT_EQ(ReadAll(State().SavedListFileName()), "");
  }
  const auto doc = Parse(Answer(rest));
  // Called directly, ProcessControlState throws EStatePacketError for a state without lock_status.
  EXPECT_THROW(State().ProcessControlState(doc.child("answer").child("control_state"), true), EStatePacketError);
}

TEST_F(AppStateTest, ALockPushedAsCommandOverridesAnInstructorsUnlock) {
  console.SetAdminLocked(false);
  const auto doc = Parse(Answer("<lock_status>locked</lock_status>"));
  const auto controlState = doc.child("answer").child("control_state");
  // With false, an instructor's unlock within its hour wins, as in the ping loop. With true, a
  // pushed command applies the lock.
  State().ProcessControlState(controlState, false);
  EXPECT_EQ(console.LockedStatus(), lsUnlocked) << "the instructor's hour holds against the ping loop";
  State().ProcessControlState(controlState, true);
  EXPECT_EQ(console.LockedStatus(), lsLocked);
}

// ---------------------------------------------------------------------------
// Application lists

TEST_F(AppStateTest, AppsSplitTheCatalogueByTheRestrictIds) {
  ASSERT_TRUE(State().ProcessState(Answer(std::string("<lock_status>unlocked</lock_status><apps>") + kCatalogue +
                                          "<restrict><id>2</id></restrict></apps>")));
  EXPECT_EQ(State().AppCacheIds(), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(State().AppCacheUpdateTime(), "1700000000");
  EXPECT_EQ(Ids(State().LMData().ForbiddenApps()), (std::vector<std::int32_t>{2}));
  // Ids not restricted become observed, in catalogue order.
  EXPECT_EQ(Ids(State().LMData().ObservedApps()), (std::vector<std::int32_t>{1, 3}));
  // The second alternative form of a template ("app" children) is loaded too.
  EXPECT_EQ(State().LMData().ForbiddenApps()[0].FSimpleProcessTemplates.size(), 1u);

  // Without "app_cache" the catalogue stays and is split again.
  ASSERT_TRUE(State().ProcessState(
      Answer("<lock_status>unlocked</lock_status><apps><restrict><id>3</id><id>1</id></restrict></apps>")));
  EXPECT_EQ(Ids(State().LMData().ForbiddenApps()), (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(Ids(State().LMData().ObservedApps()), (std::vector<std::int32_t>{2}));

  // "applications" is the older form, ignored next to "apps".
  const std::string applications =
      R"(<applications><x id="8" restrict="yes"><path>*</path><company>*</company><version>*</version><name>*</name></x>)"
      R"(<y id="9" restrict="no"><path>*</path><company>*</company><version>*</version><name>*</name></y></applications>)";
  // An empty restrict inside apps forbids nothing and observes the whole catalogue; the
  // applications element beside it is ignored.
  ASSERT_TRUE(State().ProcessState(
      Answer("<lock_status>unlocked</lock_status><apps><restrict/></apps>" + applications)));
  EXPECT_EQ(Ids(State().LMData().ForbiddenApps()), (std::vector<std::int32_t>{}));
  EXPECT_EQ(Ids(State().LMData().ObservedApps()), (std::vector<std::int32_t>{1, 2, 3}));

  // Without apps the older form is used alone: 8 forbidden and 9 observed, while the catalogue is
  // left unchanged.
  ASSERT_TRUE(State().ProcessState(Answer("<lock_status>unlocked</lock_status>" + applications)));
  EXPECT_EQ(Ids(State().LMData().ForbiddenApps()), (std::vector<std::int32_t>{8}));
  EXPECT_EQ(Ids(State().LMData().ObservedApps()), (std::vector<std::int32_t>{9}));
  EXPECT_EQ(State().AppCacheIds(), (std::vector<std::int32_t>{1, 2, 3})) << "the catalogue is not touched";

  // A malformed template changes nothing.
  log.Clear();
  // A non-numeric id fails the whole app_cache, so the catalogue, its time and the lists all stay.
  ASSERT_TRUE(State().ProcessState(Answer(
      R"(<lock_status>unlocked</lock_status><apps><app_cache modifytime="2"><application id="x"/></app_cache></apps>)")));
  EXPECT_TRUE(log.AnyStartsWith("Packet decoding error in application tag "));
  EXPECT_EQ(State().AppCacheIds(), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(State().AppCacheUpdateTime(), "1700000000");
  EXPECT_EQ(Ids(State().LMData().ForbiddenApps()), (std::vector<std::int32_t>{8}));
}

TEST_F(AppStateTest, SessionSectionsAreReadOnlyOnMultiSessionStations) {
  const std::string catalogueAnswer =
      std::string("<lock_status>unlocked</lock_status><apps>") + kCatalogue + "</apps>";
  const std::string perSession =
      R"(<app_ctrl_states><app_ctrl_state hostname="pc-12"><restrict><id>2</id></restrict></app_ctrl_state></app_ctrl_states>)"
      R"(<lock_states><lock_state hostname="PC-12">locked</lock_state><lock_state hostname="PC-99">locked</lock_state></lock_states>)";

  // Single-session: both sections are ignored, not even looked at.
  ASSERT_TRUE(State().ProcessState(Answer(catalogueAnswer + perSession)));
  EXPECT_FALSE(log.AnyStartsWith("Empty user session for "));
  EXPECT_EQ(console.LockedStatus(), lsUnlocked);

  state.reset();
  journal.reset();
  MultiSession();
  auto bob = sessions->GetUserSessionByHostname("PC-12");
  auto alice = sessions->GetUserSessionBySessionId(2);
  // On a multi-session station pc-12 matches session 3 without case, while PC-99 has no session
  // and is logged.
  ASSERT_TRUE(State().ProcessState(Answer(catalogueAnswer + perSession)));
  EXPECT_EQ(Ids(bob->LMData().ForbiddenApps()), (std::vector<std::int32_t>{2}));
  EXPECT_EQ(Ids(bob->LMData().ObservedApps()), (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(bob->Locker().LockedStatus(), lsLocked);
  EXPECT_TRUE(log.Has("Set lock status for PC-12 to locked"));
  EXPECT_TRUE(log.Has("Empty user session for PC-99"));
  EXPECT_EQ(console.LockedStatus(), lsUnlocked);

  // Session id 0 with an empty host name addresses nobody; an id finds the console entry.
  const auto before = Ids(alice->LMData().ForbiddenApps());
  // Session id 0 with an empty host name addresses nobody, so both lists stay unchanged.
  ASSERT_TRUE(State().ProcessState(Answer(
      R"(<lock_status>unlocked</lock_status><app_ctrl_states><app_ctrl_state session_id="0" hostname=""><restrict><id>1</id></restrict></app_ctrl_state></app_ctrl_states>)")));
  EXPECT_EQ(Ids(alice->LMData().ForbiddenApps()), before);
  EXPECT_EQ(Ids(bob->LMData().ForbiddenApps()), (std::vector<std::int32_t>{2}));
  // session_id 2 finds the console entry by its id.
  ASSERT_TRUE(State().ProcessState(Answer(
      R"(<lock_status>unlocked</lock_status><app_ctrl_states><app_ctrl_state session_id="2"><restrict><id>1</id><id>3</id></restrict></app_ctrl_state></app_ctrl_states>)")));
  EXPECT_EQ(Ids(alice->LMData().ForbiddenApps()), (std::vector<std::int32_t>{1, 3}));

  // A bad id refuses the whole section.
  log.Clear();
  // A bad id in the second entry refuses the whole section, so even the valid first entry for
  // session 3 is not applied.
  ASSERT_TRUE(State().ProcessState(Answer(
      R"(<lock_status>unlocked</lock_status><app_ctrl_states><app_ctrl_state session_id="3"><restrict><id>1</id></restrict></app_ctrl_state><app_ctrl_state session_id="2"><restrict><id>x</id></restrict></app_ctrl_state></app_ctrl_states>)")));
  EXPECT_TRUE(log.AnyStartsWith("Packet decoding error in app_ctrl_states tag "));
  EXPECT_EQ(Ids(bob->LMData().ForbiddenApps()), (std::vector<std::int32_t>{2}));

  // A new session starts with the whole catalogue observed.
  TLicenseManagerData fresh;
  // InitSessionData gives a new session the whole catalogue as observed and nothing forbidden.
  State().InitSessionData(fresh);
  EXPECT_EQ(Ids(fresh.ObservedApps()), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_TRUE(fresh.ForbiddenApps().empty());
}

// ---------------------------------------------------------------------------
// The saved list "guard.data"

TEST_F(AppStateTest, SavedListIsEncryptedWithTheStationSecretAndSurvivesARestart) {
  ASSERT_TRUE(State().ProcessState(Answer(std::string("<lock_status>unlocked</lock_status><apps>") + kCatalogue +
                                          "<restrict><id>2</id></restrict></apps>")));
  const std::string path = State().SavedListFileName();
  // The saved list lives in the data folder as guard.data.
  EXPECT_EQ(path, GetDataFolder() + "guard.data");
  const std::string cipher = ReadAll(path);
  ASSERT_FALSE(cipher.empty());
  // Decrypting with the decoded station secret gives back the apps element as received, with apps
  // as its root.
  const std::string plain =
      BytesToString(TCrypto::Decrypt(ToBytes(cipher), TBase64::DecodeBase64(kPasswordHash)));
  EXPECT_EQ(plain.rfind("<apps><app_cache modifytime=\"1700000000\">", 0), 0u) << plain;
  EXPECT_NE(plain.find("<restrict><id>2</id></restrict></apps>"), std::string::npos) << plain;
  // The secret itself is not written into the file.
  EXPECT_EQ(plain.find(kPasswordHash), std::string::npos);

  // A control state without lists leaves the file as it is.
  ASSERT_TRUE(State().ProcessState(Answer("<lock_status>locked</lock_status>")));
  EXPECT_EQ(ReadAll(path), cipher);

  // Restart: a new object reads the file, and a restrict-only "apps" re-splits it.
  state.reset();
  // A new object restores the catalogue, its time and the split from the file.
  EXPECT_TRUE(State().LoadSavedApplicationList());
  EXPECT_TRUE(log.Has("We are reading saved list"));
  EXPECT_EQ(State().AppCacheIds(), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(State().AppCacheUpdateTime(), "1700000000");
  EXPECT_EQ(Ids(State().LMData().ForbiddenApps()), (std::vector<std::int32_t>{2}));
  // A restrict-only answer splits the restored catalogue again and rewrites the file with the
  // catalogue still in it.
  ASSERT_TRUE(State().ProcessState(
      Answer("<lock_status>unlocked</lock_status><apps><restrict><id>1</id></restrict></apps>")));
  EXPECT_EQ(Ids(State().LMData().ForbiddenApps()), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(Ids(State().LMData().ObservedApps()), (std::vector<std::int32_t>{2, 3}));
  // The rewritten file still carries the catalogue.
  state.reset();
  ASSERT_TRUE(State().LoadSavedApplicationList());
  EXPECT_EQ(Ids(State().LMData().ForbiddenApps()), (std::vector<std::int32_t>{1}));

  // The older form round-trips with its own root.
  ASSERT_TRUE(State().ProcessState(Answer(
      R"(<lock_status>unlocked</lock_status><applications><a id="4" restrict="yes"><path>*</path><company>*</company><version>*</version><name>*</name></a></applications>)")));
  state.reset();
  ASSERT_TRUE(State().LoadSavedApplicationList());
  EXPECT_EQ(Ids(State().LMData().ForbiddenApps()), (std::vector<std::int32_t>{4}));
}

TEST_F(AppStateTest, SavedListThatCannotBeReadLeavesTheListsEmpty) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> prepare;
  };
  // Each case leaves a file that cannot be loaded, or no file at all.
  const Case cases[] = {
      {"missing", [](const std::string&) {}},
      {"another station secret",
       [this](const std::string& path) {
         State().ProcessState(Answer(std::string("<lock_status>unlocked</lock_status><apps>") + kCatalogue + "</apps>"));
         (void)path;
         // Changing the secret after the file is written makes decryption fail on load.
         settings.SetPasswordHash("Hv6HqNw7iQlGd0pGpEz5qT==");
       }},
      {"truncated",
       [this](const std::string& path) {
         State().ProcessState(Answer(std::string("<lock_status>unlocked</lock_status><apps>") + kCatalogue + "</apps>"));
         const std::string cipher = ReadAll(path);
         // Cuts the last five bytes from the encrypted file.
         std::ofstream(path, std::ios::binary | std::ios::trunc) << cipher.substr(0, cipher.size() - 5);
       }},
      {"not XML",
       [](const std::string& path) {
         // A valid encryption of text that is not complete XML.
         const TBytes cipher = TCrypto::Encrypt(ToBytes("<apps><app_cache>"), TBase64::DecodeBase64(kPasswordHash));
         std::ofstream(path, std::ios::binary | std::ios::trunc)
             .write(reinterpret_cast<const char*>(cipher.data()), static_cast<std::streamsize>(cipher.size()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The secret is restored each round because one case changes it.
    settings.SetPasswordHash(kPasswordHash);
    state.reset();
    const std::string path = State().SavedListFileName();
    // Each case starts with no file. Removing a file that does not exist fails harmlessly.
    std::remove(path.c_str());
    c.prepare(path);
    // The state that wrote the file is dropped, so loading starts from empty lists.
    state.reset();
    log.Clear();
    EXPECT_FALSE(State().LoadSavedApplicationList());
    EXPECT_TRUE(log.AnyStartsWith("Error loading a list of saved applications "));
    EXPECT_TRUE(State().AppCacheIds().empty());
    EXPECT_TRUE(State().LMData().ObservedApps().empty());
  }
}

// ---------------------------------------------------------------------------
// Settings and the connection password

TEST_F(AppStateTest, SettingsAreSavedPushedAndTheConnectionPasswordDecoded) {
  interactiveUser = true;
  const std::string password = TBase64::EncodeBase64(std::string_view("s3cret-link-key!"));
  ASSERT_TRUE(State().ProcessState(Answer(
      "<lock_status>unlocked</lock_status><settings><room_name>Lab 2</room_name>"
      "<i_am_alive_period>15000</i_am_alive_period><communicate_password>" +
      password +
      "</communicate_password></settings><sl_settings><enable_session_limit>true</enable_session_limit>"
      "</sl_settings><settings_update_time>S1</settings_update_time>"
      "<sl_settings_update_time>L1</sl_settings_update_time>")));
  // communicate_password is Base64-decoded into raw bytes.
  EXPECT_EQ(State().ConnectionPassword(), ToBytes("s3cret-link-key!"));
  EXPECT_EQ(State().SettingsUpdateTime(), "S1");
  EXPECT_EQ(State().SettingLimitSettingsUpdateTime(), "L1");

  // Settings are saved to the default file, and a new TSettings reads them back.
  TSettings saved;
  ASSERT_TRUE(saved.LoadFromFile(TSettings::DefaultFileName()));
  EXPECT_EQ(saved.RoomName(), "Lab 2");
  EXPECT_EQ(saved.IMAlivePeriod(), 15000);
  EXPECT_TRUE(saved.EnableSessionLimit());

  ASSERT_EQ(pushedSettings.size(), 1u);
  EXPECT_NE(pushedSettings[0].find("Lab 2"), std::string::npos);
  // The text pushed to UI modules leaves out the password hash.
  EXPECT_EQ(pushedSettings[0].find("password_hash"), std::string::npos) << "UI modules never get the secret";

  // Without an interactive user a single-session station pushes nothing.
  interactiveUser = false;
  ASSERT_TRUE(State().ProcessState(
      Answer("<lock_status>unlocked</lock_status><settings><room_name>Lab 3</room_name></settings>")));
  // Without an interactive user, nothing more is pushed to UI modules.
  EXPECT_EQ(pushedSettings.size(), 1u);

  // A password that does not decode, or an empty one, keeps the one there is.
  for (const char* bad : {"", "!!!!", "abc", "   "}) {
    SCOPED_TRACE(bad);
    log.Clear();
    ASSERT_TRUE(State().ProcessState(Answer(
        std::string("<lock_status>unlocked</lock_status><settings><communicate_password>") + bad +
        "</communicate_password></settings>")));
    EXPECT_EQ(State().ConnectionPassword(), ToBytes("s3cret-link-key!"));
    EXPECT_TRUE(log.AnyStartsWith("Packet decoding error (settings) "));
  }

  // A refused settings value does not cost the link its key.
  ASSERT_TRUE(State().ProcessState(Answer(
      "<lock_status>unlocked</lock_status><settings><listener_port>x</listener_port><communicate_password>" +
      TBase64::EncodeBase64(std::string_view("another-key")) + "</communicate_password></settings>")));
  EXPECT_EQ(State().ConnectionPassword(), ToBytes("another-key"));

  // No log line may carry the encoded password, the station secret or the plain key.
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find(kPasswordHash), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

TEST_F(AppStateTest, ResetInNovellModeTellsTheJournalTheUserAgain) {
  auto context = Context();
  // An engaged but empty optional stands for that mode with no user name.
  std::optional<std::string> novellUser = std::string();
  context.NovellUser = [&] { return novellUser; };
  state = std::make_unique<TApplicationState>(context);
  // Before initialisation a reset tells the journal nothing.
  State().ResetApplication();  // not registered: nothing to tell
  EXPECT_TRUE(journal->Empty());
  State().SetAppInitialized(true);
  // After initialisation a reset clears the flag and writes one user event, with the empty name
  // recorded as unknown under id 0.
  State().ResetApplication();
  EXPECT_FALSE(State().AppInitialized());
  EXPECT_EQ(journal->Count(), 1u);
  EXPECT_EQ(users->GetUserIdByName("unknown"), 0) << "an unknown Novell user is recorded as \"Unknown\"";
}

// ---------------------------------------------------------------------------
// Packet id and websocket answers

TEST_F(AppStateTest, ALateAnswerNeverSatisfiesTheNextRound) {
  // An empty id means HTTP mode and never matches.
  EXPECT_FALSE(State().DeliverResponse("", "<response/>")) << "HTTP mode has no id";
  const std::string first = State().NewPacketId();
  // The id is 32 upper-case hex characters.
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(State().PacketId(), first);

  // A matching id stores the answer and sets the event.
  EXPECT_TRUE(State().DeliverResponse(first, "answer one"));
  EXPECT_TRUE(answerEvent.IsSet());
  EXPECT_EQ(State().ReceivedResponse(), "answer one");

  // The next round: the stored answer and the event are gone, and the old id is refused.
  const std::string second = State().NewPacketId();
  EXPECT_NE(second, first);
  EXPECT_FALSE(answerEvent.IsSet());
  EXPECT_EQ(State().ReceivedResponse(), "");
  EXPECT_FALSE(State().DeliverResponse(first, "late answer"));
  EXPECT_FALSE(answerEvent.IsSet());
  EXPECT_EQ(State().ReceivedResponse(), "");

  EXPECT_TRUE(State().DeliverResponse(second, "answer two"));
  EXPECT_EQ(State().ReceivedResponse(), "answer two");

  // ClearPacketId returns to HTTP mode: no id matches any more, and packets carry no id.
  State().ClearPacketId();
  EXPECT_FALSE(answerEvent.IsSet());
  EXPECT_FALSE(State().DeliverResponse(second, "after the switch to HTTP"));
  bool noChange = false;
  EXPECT_FALSE(Parse(State().CreateResponse(noChange)).child("command").attribute("id"));
}

// The answer's parser refuses a document nested too deeply as one that is not
// XML: nothing of it is applied, not even its version.
TEST_F(AppStateTest, DeeplyNestedAnswersAreRefusedAndChangeNothing) {
  constexpr std::size_t kDeep = 100000;
  const std::string locked = "<lock_status>locked</lock_status>";
  struct Case {
    const char* name;
    std::string text;
    bool applied;
  };
  // The answer and its control state are two levels; the rest is nested below.
  const Case cases[] = {
      {"one level over", Answer(locked + NestedElements(kMaxXmlDepth - 1), "2.2"), false},
      {"deep by 10^5", Answer(locked + NestedElements(kDeep), "2.2"), false},
      {"deep by 10^5 in the settings", Answer(locked + "<settings><server_url>" + NestedElements(kDeep, "lab") +
                                                  "</server_url></settings>", "2.2"), false},
      {"deep by 10^5, not closed", "<answer version=\"2.2\"><control_state>" + locked + UnclosedElements(kDeep), false},
      {"malformed", "<answer version=\"2.2\"><control_state>" + locked + "</answer>", false},
      {"at the limit", Answer(locked + NestedElements(kMaxXmlDepth - 2), "2.2"), true},
  };
  // Starting at 2.5 lets an applied answer show up as a change to 2.2.
  Version("2.5");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This local capture hides the fixture's, so each case sees only its own log lines.
    TLogCapture log;
    EXPECT_EQ(State().ProcessState(c.text), c.applied);
    EXPECT_EQ(console.LockedStatus(), c.applied ? lsLocked : lsUnlocked);
    EXPECT_EQ(State().PacketVersion(), c.applied ? "2.2" : "2.5");
    EXPECT_EQ(log.AnyContains("App state process state error The answer is not XML: "), !c.applied);
  }
  // Settings inside a refused answer never reach the settings.
  EXPECT_EQ(settings.ServerUrl(), "");
}

TEST_F(AppStateTest, ContextWithoutRequiredPartsIsRefused) {
  TApplicationStateContext context;
  // A default context lacks the parts the constructor needs, so construction throws
  // std::invalid_argument.
  EXPECT_THROW(TApplicationState{context}, std::invalid_argument);
}

}  // namespace
}  // namespace kestrum

/*
 * Tests the event journal (TGuardEventsInfo) and the user cache (TUserCache) it records users in.
 * They cover event ids, acknowledgement through Receipting, the event cap, logon, logoff and
 * application events, and the events element as written for packet versions on either side of 2.5.
 * They also cover the removal of update files and writers on several threads. Each Journal pairs a
 * cache with a journal fed a fixed clock, the station name "LAB-07" and a stubbed full-name
 * lookup. Saved XML is written to text, parsed again and compared element by element by SameXml.
 */
#include "service/serverlink/logon_event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using testing::ScopedPlatform;
using testing::TempRoot;

// 2024-03-05 14:07:09 as a day count.
constexpr TDateTime kClock = 45356.0 + (14 * 3600 + 7 * 60 + 9) / 86400.0;

// Only "anna" has a full name, so a test can tell whether the cache filled FullName from the
// lookup or left it empty.
std::string FakeFullName(std::string_view user) { return user == "anna" ? "Anna Berg" : ""; }

// Cache is declared before Events, and members are built in declaration order, so the cache exists
// when Events takes it in its initialiser. The last constructor value is the id last handed out:
// with lastGivenId = kLast - 1 the first new event gets kLast.
struct Journal {
  explicit Journal(bool multiSession, std::size_t maxEvents = TGuardEventsInfo::kMaxEvents,
                   std::string updateFolder = {}, std::int32_t lastGivenId = 0)
      : Cache(multiSession, FakeFullName),
        Events(Cache, {multiSession, "LAB-07", std::move(updateFolder), [] { return kClock; }, maxEvents,
                       lastGivenId}) {}
  TUserCache Cache;
  TGuardEventsInfo Events;
};

// The journal's "events" element written into a fresh document and read back
// from its text, so what is compared is what the server would parse.
pugi::xml_document SavedEvents(const TGuardEventsInfo& journal, std::string_view version) {
  pugi::xml_document out;
  journal.SaveEvents(out.append_child("command"), version);
  std::ostringstream text;
  out.save(text);
  pugi::xml_document back;
  // A parse failure marks the test failed, but the empty document is still returned, so the
  // comparison that follows fails as well.
  EXPECT_TRUE(back.load_string(text.str().c_str())) << text.str();
  return back;
}

pugi::xml_document Parse(const char* text) {
  pugi::xml_document doc;
  // A bad literal marks the test failed and yields an empty document rather than throwing.
  EXPECT_TRUE(doc.load_string(text)) << text;
  return doc;
}

// Element names, attributes (in any order, each once) and children (in order) alike.
::testing::AssertionResult SameXml(const pugi::xml_node& actual, const pugi::xml_node& expected,
                                   const std::string& path = "") {
  // The slash-joined element path, for example "/command/events/event", tells where the first
  // mismatch lies.
  const std::string here = path + "/" + expected.name();
  if (std::string(actual.name()) != expected.name()) {
    return ::testing::AssertionFailure() << here << ": element " << actual.name();
  }
  // Attributes are sorted by name and value, so order does not matter; a duplicated attribute
  // stays as two entries and so still counts as a difference.
  auto attributes = [](const pugi::xml_node& node) {
    std::vector<std::pair<std::string, std::string>> list;
    for (const auto& a : node.attributes()) list.emplace_back(a.name(), a.value());
    std::sort(list.begin(), list.end());
    return list;
  };
  const auto a = attributes(actual), e = attributes(expected);
  if (a != e) {
    std::ostringstream diff;
    for (const auto& [n, v] : a) diff << " " << n << "=" << v;
    return ::testing::AssertionFailure() << here << ": attributes" << diff.str();
  }
  // Only the node's own leading text is compared; the text inside child elements is checked when
  // the recursion reaches them.
  if (std::string(actual.text().get()) != expected.text().get()) {
    return ::testing::AssertionFailure() << here << ": text \"" << actual.text().get() << "\"";
  }
  // Only element children count, so whitespace between the indented elements of the expected
  // literals is ignored.
  auto elements = [](const pugi::xml_node& node) {
    std::vector<pugi::xml_node> list;
    for (const auto& child : node.children()) {
      if (child.type() == pugi::node_element) list.push_back(child);
    }
    return list;
  };
  const auto ac = elements(actual), ec = elements(expected);
  if (ac.size() != ec.size()) return ::testing::AssertionFailure() << here << ": " << ac.size() << " children";
  for (std::size_t i = 0; i < ac.size(); ++i) {
    // The first failing child's result is returned unchanged, with its path, and later children
    // are not checked.
    if (auto r = SameXml(ac[i], ec[i], here); !r) return r;
  }
  return ::testing::AssertionSuccess();
}

TEST(Journal, AcknowledgementDropsEverythingUpToTheNumber) {
  Journal j(false);
  for (int i = 0; i < 5; ++i) j.Events.AddAppEvent("app_start", 100 + i, "");
  ASSERT_EQ(j.Events.EventIds(), (std::vector<std::int32_t>{1, 2, 3, 4, 5}));

  // Receipting(n) drops every event whose id is at most n. Acknowledging 3 twice is idempotent,
  // and 9, past the last id, empties the journal.
  const std::vector<std::pair<std::int32_t, std::vector<std::int32_t>>> steps = {
      {0, {1, 2, 3, 4, 5}},  // equal to the start value: nothing
      {3, {4, 5}},
      {3, {4, 5}},
      {9, {}},
  };
  for (const auto& [ack, left] : steps) {
    j.Events.Receipting(ack);
    EXPECT_EQ(j.Events.EventIds(), left) << "after acknowledging " << ack;
  }
  // Ids go on from where they were, never reused.
  j.Events.AddAppEvent("app_stop", 100, "");
  // Even after an acknowledgement of 9 the next id is 6: ids follow the journal's own counter, not
  // the acknowledged number.
  EXPECT_EQ(j.Events.EventIds(), (std::vector<std::int32_t>{6}));
}

TEST(Journal, LogoffOnSingleSessionRecordsOldUserAndClearsCurrentUser) {
  Journal j(false);
  // The arguments are the old user, the new user, the host and the admin flag; a logon is an empty
  // old user, a logoff an empty new one.
  j.Events.UserChanged("", "CORP\\anna", "", true);
  EXPECT_EQ(j.Events.GetUserName(), "CORP\\anna");
  EXPECT_TRUE(j.Events.IsAdmin());

  j.Events.UserChanged("CORP\\anna", "", "", false);
  EXPECT_EQ(j.Events.GetUserName(), "");
  EXPECT_FALSE(j.Events.IsAdmin());
  EXPECT_EQ(j.Cache.Count(), 1u) << "the same user is one record";

  // Format "1.0" puts the user's name, full name, domain and admin flag inside login_state, and
  // both events point to cache record 0. The logoff records isadmin false, the flag of that call.
  const auto doc = SavedEvents(j.Events, "1.0");
  const auto expected = Parse(R"(<command><events>
      <event id="1" client_time="2024-03-05T14:07:09"><login_state state="logon" user_id="0">
        <user_name>anna</user_name><full_name>Anna Berg</full_name><domain_name>CORP</domain_name><isadmin>true</isadmin>
      </login_state></event>
      <event id="2" client_time="2024-03-05T14:07:09"><login_state state="logoff" user_id="0">
        <user_name>anna</user_name><full_name>Anna Berg</full_name><domain_name>CORP</domain_name><isadmin>false</isadmin>
      </login_state></event>
    </events></command>)");
  EXPECT_TRUE(SameXml(doc.first_child(), expected.first_child()));
}

TEST(Journal, RemoteLogonOnMultiSessionKeepsConsoleUser) {
  Journal j(true);
  // On a multi-session station a logon with a host is a remote session: it is journalled and
  // cached but does not replace bob as the current user.
  j.Events.UserChangedWithHostname("", "LAB\\bob", "", false);
  j.Events.UserChangedWithHostname("", "LAB\\eve", "pc-12", true);

  EXPECT_EQ(j.Events.GetUserName(), "LAB\\bob");
  EXPECT_EQ(j.Events.GetHostname(), "");
  EXPECT_FALSE(j.Events.IsAdmin());
  ASSERT_EQ(j.Events.Count(), 2u);
  // The lookup key is domain, user and host joined by backslashes, matched without regard to case.
  const int eve = j.Cache.GetUserIdByName("lab\\EVE\\PC-12");
  ASSERT_EQ(eve, 1);
  EXPECT_EQ(j.Cache.GetUserById(eve)->Hostname, "pc-12");
  EXPECT_TRUE(j.Cache.GetUserById(eve)->IsAdmin);
  // The same account from another client is another user.
  EXPECT_EQ(j.Cache.Add("eve", "LAB", "pc-13", true), 2);
  EXPECT_EQ(j.Cache.Add("eve", "lab", "PC-12", true), 1);

  pugi::xml_document doc;
  j.Cache.SaveUsers(doc.append_child("command"));
  // Each cache record is written with its id; empty full name and host become empty elements, not
  // missing ones.
  const auto expected = Parse(R"(<command><users>
      <user id="0"><user_name>bob</user_name><full_name/><domain_name>LAB</domain_name><isadmin>false</isadmin><hostname/></user>
      <user id="1"><user_name>eve</user_name><full_name/><domain_name>LAB</domain_name><isadmin>true</isadmin><hostname>pc-12</hostname></user>
      <user id="2"><user_name>eve</user_name><full_name/><domain_name>LAB</domain_name><isadmin>true</isadmin><hostname>pc-13</hostname></user>
    </users></command>)");
  EXPECT_TRUE(SameXml(doc.first_child(), expected.first_child()));
}

TEST(UserCache, SeparateDomainAndUser) {
  // The split is at the first slash or backslash, whichever comes first: "a/b\\c" gives domain "a"
  // and user "b\\c". A leading separator leaves the domain empty, and a name with none is all
  // user.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"anna", "anna", ""},       {"CORP\\anna", "anna", "CORP"}, {"a/b\\c", "b\\c", "a"},
      {"\\anna", "anna", ""},     {"", "", ""},                   {"CORP\\", "", "CORP"},
      {"x\\y/z", "y/z", "x"},
  };
  for (const auto& [name, user, domain] : cases) {
    // Both outputs start as "old" to prove they are overwritten, even for the empty name.
    std::string u = "old", d = "old";
    TUserCache::SeparateDomainAndUser(name, u, d);
    EXPECT_EQ(u, user) << name;
    EXPECT_EQ(d, domain) << name;
  }
}

TEST(UserCache, FindsUsersWithoutDomainAgainAndKnowsOnlyItsIds) {
  for (const bool multi : {false, true}) {
    TUserCache cache(multi, FakeFullName);
    // The user is added without a domain. In multi-session mode the lookup key is user and host,
    // here "Anna\\pc-1", and a lookup with a domain does not find that record.
    const int id = cache.Add("anna", "", multi ? "pc-1" : "", false);
    EXPECT_EQ(cache.Add("ANNA", "", multi ? "PC-1" : "", false), id) << "multi " << multi;
    EXPECT_EQ(cache.Count(), 1u);
    EXPECT_EQ(cache.GetUserIdByName(multi ? "Anna\\pc-1" : "Anna"), id);
    EXPECT_EQ(cache.GetUserById(id)->FullName, "Anna Berg");
    EXPECT_EQ(cache.GetUserIdByName("corp\\anna"), -1);
    EXPECT_FALSE(cache.GetUserById(-1));
    // Only record 0 exists, so ids -1 and 1 both give null.
    EXPECT_FALSE(cache.GetUserById(1));
  }
}

TEST(UserCache, FullNameComesFromTheAccount) {
  TempRoot root;
  // The simulated platform reads full names from sim/station.json; the non-string value for "bad"
  // must give an empty name, not an error.
  root.WriteFile("sim/station.json", R"({"full_names": {"anna": "Anna Berg", "bad": 5}})");
  {
    ScopedPlatform sim(root);
    EXPECT_EQ(TUserCache::GetFullUserName("anna"), "Anna Berg");
    EXPECT_EQ(TUserCache::GetFullUserName("CORP\\anna"), "Anna Berg");
    EXPECT_EQ(TUserCache::GetFullUserName("bad"), "");
    EXPECT_EQ(TUserCache::GetFullUserName("nobody"), "");
    TUserCache cache(false);
    // A cache built without a lookup function fills FullName through GetFullUserName, so the
    // domain given to Add does not stop the name being found.
    EXPECT_EQ(cache.GetUserById(cache.Add("anna", "CORP", "", false))->FullName, "Anna Berg");
  }
  {
    // The real accounts: an unknown account has no name; a name never carries
    // the GECOS fields after the first comma.
    ScopedPlatform real(root, "linux");
    EXPECT_EQ(TUserCache::GetFullUserName("no-such-user-kestrum"), "");
    EXPECT_EQ(TUserCache::GetFullUserName("LAB\\root"), TUserCache::GetFullUserName("root"));
    EXPECT_EQ(TUserCache::GetFullUserName("root").find(','), std::string::npos);
  }
}

TEST(Journal, ApplicationEventUsers) {
  {
    // Nobody at the console of a single-session station: the system started it.
    Journal j(false);
    j.Events.AddAppEvent("app_start", 7, "");
    j.Events.AddAppEvent("app_stop", 7, "");
    const auto doc = SavedEvents(j.Events, "2.5");
    const auto expected = Parse(R"(<command><events>
        <event id="1" client_time="2024-03-05T14:07:09"><app_start id="7" user_id="-1" user_name="SYSTEM" domain_name="LAB-07" isadmin="true"/></event>
        <event id="2" client_time="2024-03-05T14:07:09"><app_stop id="7" user_id="-1"/></event>
      </events></command>)");
    EXPECT_TRUE(SameXml(doc.first_child(), expected.first_child()));
  }
  {
    // A remote session's application carries that session's user.
    Journal j(true);
    j.Events.UserChangedWithHostname("", "LAB\\bob", "", true);
    j.Events.UserChangedWithHostname("", "LAB\\eve", "pc-12", false);
    // The user string is domain, user and host. It resolves to eve's record, 1, and her admin flag
    // false is written as "False". The event is number 3 because the two logons took 1 and 2.
    j.Events.AddAppEvent("app_start", 7, "LAB\\eve\\pc-12");
    const auto doc = SavedEvents(j.Events, "2.5");
    const auto event = doc.child("command").child("events").find_child_by_attribute("event", "id", "3");
    const auto expected = Parse(R"(<event id="3" client_time="2024-03-05T14:07:09">
        <app_start id="7" user_id="1" user_name="eve" domain_name="LAB" isadmin="False"/></event>)");
    EXPECT_TRUE(SameXml(event, expected.first_child()));
  }
  // An event type that is not a valid XML element name is refused with std::invalid_argument.
  EXPECT_THROW(Journal(false).Events.AddAppEvent("app<bad", 1, ""), std::invalid_argument);
}

// One journal with every kind of event, written for servers of different versions.
TEST(Journal, SerialisationFollowsThePacketVersionAsText) {
  TempRoot root;
  // The update folder is a fresh, empty path under the temporary root, so the update events here
  // cannot touch real files.
  Journal j(false, TGuardEventsInfo::kMaxEvents, root / "Update");
  auto params = std::make_unique<TParameterList>();
  params->Add("room", "12");
  params->Add("id", "99");          // would repeat the event's own attribute
  params->Add("bad name", "x");     // not an XML name
  // The full name passed here replaces the cache lookup's name in the older format's full_name.
  j.Events.UserChanged("", "CORP\\anna", "", "Dr. Anna Berg", std::move(params), true);
  j.Events.AddAppEvent("app_start", 77, "");
  j.Events.AddAppEvent("app_stop", 77, "");
  j.Events.AddUpdateEvent("u1", "setup-9.3.exe", "disk full", false);
  j.Events.AddUpdateEvent("u2", "setup-9.4.exe", "", true);

  // Older packets repeat the user's details inside login_state and name the user in app events.
  // Only app_start carries the admin flag. The extra parameter "room" becomes an attribute of the
  // event, while "id" and "bad name" are dropped.
  const char* older = R"(<command><events>
      <event id="1" client_time="2024-03-05T14:07:09" room="12"><login_state state="logon" user_id="0">
        <user_name>anna</user_name><full_name>Dr. Anna Berg</full_name><domain_name>CORP</domain_name><isadmin>true</isadmin>
      </login_state></event>
      <event id="2" client_time="2024-03-05T14:07:09"><app_start id="77" user_name="anna" domain_name="CORP" isadmin="True"/></event>
      <event id="3" client_time="2024-03-05T14:07:09"><app_stop id="77" user_name="anna" domain_name="CORP"/></event>
      <event id="4" client_time="2024-03-05T14:07:09"><update id="u1" state="false" error="disk full"/></event>
      <event id="5" client_time="2024-03-05T14:07:09"><update id="u2" state="true"/></event>
    </events></command>)";
  // Newer packets give only user_id in login_state and app_stop; app_start keeps the names as
  // well. Update events are written alike in both formats, and error is left out when it is empty.
  const char* newer = R"(<command><events>
      <event id="1" client_time="2024-03-05T14:07:09" room="12"><login_state state="logon" user_id="0"/></event>
      <event id="2" client_time="2024-03-05T14:07:09"><app_start id="77" user_id="0" user_name="anna" domain_name="CORP" isadmin="True"/></event>
      <event id="3" client_time="2024-03-05T14:07:09"><app_stop id="77" user_id="0"/></event>
      <event id="4" client_time="2024-03-05T14:07:09"><update id="u1" state="false" error="disk full"/></event>
      <event id="5" client_time="2024-03-05T14:07:09"><update id="u2" state="true"/></event>
    </events></command>)";
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"1.0", older}, {"2.2", older}, {"2.10", older}, {"2.5", newer}, {"2.50", newer}, {"3.0", newer},
  };
  for (const auto& [version, text] : cases) {
    const auto expected = Parse(text);
    EXPECT_TRUE(SameXml(SavedEvents(j.Events, version).first_child(), expected.first_child())) << version;
  }
}

TEST(Journal, NothingToSaveWritesNoElement) {
  Journal j(false);
  pugi::xml_document doc;
  j.Events.SaveEvents(doc.append_child("command"), "2.5");
  j.Cache.SaveUsers(doc.child("command"));
  // Neither an empty journal nor an empty cache appends an element, so command stays without
  // children.
  EXPECT_FALSE(doc.child("command").first_child());
}

TEST(Journal, AcknowledgedUpdateEventRemovesItsFiles) {
  TempRoot root;
  // The installer, its .ok and .start files, and a second update's installer lie in the update
  // folder.
  for (const char* name : {"setup-9.3.exe", "setup-9.3.ok", "setup-9.3.start", "setup-9.4.exe"}) {
    root.WriteFile(std::string("Update/") + name, "x");
  }
  root.WriteFile("victim.ok", "keep");
  Journal j(false, TGuardEventsInfo::kMaxEvents, root / "Update");
  j.Events.AddUpdateEvent("u1", "setup-9.3.exe", "", true);
  j.Events.AddUpdateEvent("u2", "../victim.exe", "", true);  // a name from the server is no path
  j.Events.AddUpdateEvent("u3", "setup-9.4.exe", "", true);
  EXPECT_TRUE(root.Exists("Update/setup-9.3.exe")) << "nothing before the acknowledgement";

  // Acknowledging id 2 covers u1 and u2. u1's installer and its .ok and .start files go; u2's name
  // has a path part, and the .ok one level up stays.
  j.Events.Receipting(2);
  EXPECT_FALSE(root.Exists("Update/setup-9.3.exe"));
  EXPECT_FALSE(root.Exists("Update/setup-9.3.ok"));
  EXPECT_FALSE(root.Exists("Update/setup-9.3.start"));
  EXPECT_TRUE(root.Exists("victim.ok"));
  EXPECT_TRUE(root.Exists("Update")) << "another update's file is still there";

  // Acknowledging u3 removes the last file, and then the folder itself.
  j.Events.Receipting(3);
  EXPECT_FALSE(root.Exists("Update")) << "the emptied folder goes too";
}

TEST(Journal, CapDropsTheOldestEvents) {
  Journal j(false, 3);
  for (int i = 0; i < 5; ++i) j.Events.AddAppEvent("app_start", i, "");
  // With a cap of 3, each new event past the cap drops the oldest, so five adds leave ids 3 to 5.
  EXPECT_EQ(j.Events.EventIds(), (std::vector<std::int32_t>{3, 4, 5}));
  j.Events.UserChanged("", "anna", "", false);
  // A logon counts against the same cap: id 6 pushes out 3.
  EXPECT_EQ(j.Events.EventIds(), (std::vector<std::int32_t>{4, 5, 6}));
  j.Events.Receipting(5);
  EXPECT_EQ(j.Events.EventIds(), (std::vector<std::int32_t>{6}));
}

TEST(Journal, IdsNeverWrap) {
  constexpr auto kLast = std::numeric_limits<std::int32_t>::max();
  Journal j(false, TGuardEventsInfo::kMaxEvents, "", kLast - 1);
  j.Events.AddAppEvent("app_start", 1, "");
  // The id after kLast - 1 is kLast. Each further add, of any kind, throws EJournalError instead
  // of wrapping to a negative or reused id.
  EXPECT_EQ(j.Events.EventIds(), (std::vector<std::int32_t>{kLast}));
  EXPECT_THROW(j.Events.AddAppEvent("app_stop", 1, ""), EJournalError);
  EXPECT_THROW(j.Events.UserChanged("", "anna", "", false), EJournalError);
  EXPECT_THROW(j.Events.AddUpdateEvent("u", "f.exe", "", true), EJournalError);
  EXPECT_EQ(j.Events.EventIds(), (std::vector<std::int32_t>{kLast})) << "nothing half recorded";
  EXPECT_EQ(j.Events.GetUserName(), "") << "the failed logon changed no user";
  j.Events.Receipting(kLast);
  // Acknowledging kLast still works, so the journal can be emptied at the ceiling.
  EXPECT_TRUE(j.Events.Empty());
}

TEST(Journal, NovellUserIsReportedAgainUnlessALogonIsPending) {
  Journal j(false);
  // An empty name adds nothing.
  j.Events.SpecialProcedureForNovell("");
  EXPECT_TRUE(j.Events.Empty());

  j.Events.SpecialProcedureForNovell("NW\\carl");  // no logon event at all
  EXPECT_EQ(j.Events.Count(), 1u);
  j.Events.AddAppEvent("app_start", 1, "");
  j.Events.SpecialProcedureForNovell("NW\\carl");  // the last logon event is a pending logon
  EXPECT_EQ(j.Events.Count(), 2u);

  // The logoff is event 3. After it the last login event is no pending logon, so the call that
  // follows adds event 4.
  j.Events.UserChanged("NW\\carl", "", "", false);
  j.Events.SpecialProcedureForNovell("NW\\carl");  // the last one is a logoff
  ASSERT_EQ(j.Events.Count(), 4u);

  const auto doc = SavedEvents(j.Events, "1.0");
  const auto last = doc.child("command").child("events").last_child().child("login_state");
  EXPECT_STREQ(last.attribute("state").value(), "logon");
  EXPECT_STREQ(last.child_value("user_name"), "carl");
  EXPECT_STREQ(last.child_value("domain_name"), "NW");
  // Every logon and logoff for carl uses one cache record.
  EXPECT_EQ(j.Cache.Count(), 1u);
}

TEST(ParameterList, XmlRoundTrip) {
  const auto source = Parse(R"(<login><param name="room">12</param><other/><param name="seat"/>
      <param name="note">a &amp; b</param></login>)");
  // The "stale" entry shows that LoadFromXML replaces the list instead of appending to it.
  TParameterList list;
  list.Add("stale", "gone");
  list.LoadFromXML(source.child("login"));
  // Only param children are read: "other" is skipped, an empty param gives an empty value and
  // "&amp;" is decoded to "&".
  ASSERT_EQ(list.Count(), 3u);
  EXPECT_EQ(list[0].FName, "room");
  EXPECT_EQ(list[1].FValue, "");
  EXPECT_EQ(list[2].FValue, "a & b");

  pugi::xml_document out;
  // Saving writes the params in their order and escapes "&" again, so the round trip reproduces
  // the source without "other".
  list.SaveToXML(out.append_child("login"));
  const auto expected = Parse(R"(<login><param name="room">12</param><param name="seat"/>
      <param name="note">a &amp; b</param></login>)");
  EXPECT_TRUE(SameXml(out.child("login"), expected.child("login")));
}

TEST(Journal, ConcurrentWritersGetDistinctIdsInOrder) {
  Journal j(false);
  std::vector<std::thread> threads;
  // Each thread adds 200 app events and 4 logons (at i = 0, 50, 100, 150), so 4 × 204 = 816
  // events, while it also saves now and then.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (i % 50 == 0) j.Events.UserChanged("", "user" + std::to_string(t), "", false);
        j.Events.AddAppEvent("app_start", i, "");
        if (i % 20 == 0) {
          pugi::xml_document doc;
          j.Events.SaveEvents(doc.append_child("command"), "2.5");
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto ids = j.Events.EventIds();
  ASSERT_EQ(ids.size(), 816u);
  // Ids must run 1 to 816 in list order: each id is handed out and its event appended as one step,
  // with no gap or reordering across threads.
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], static_cast<std::int32_t>(i + 1));
  // Four distinct user names give four cache records however the logons interleave.
  EXPECT_EQ(j.Cache.Count(), 4u);
}

}  // namespace
}  // namespace kestrum

// The logind backend against python3-dbusmock's logind on a private bus.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <set>
#include <thread>

#include "platform/linux/logind.h"
#include "platform/platform.h"
#include "tests/support/dbus_mock.h"

namespace kestrum::platform {
namespace {

using testing::kMockInterface;
using testing::TDBusMock;

// Manager object: the mock's AddSession is called here, and TerminateSession, PowerOff and Reboot
// calls are recorded here.
constexpr const char* kManagerPath = "/org/freedesktop/login1";
// Interface of each session object whose properties the tests set through the mock.
constexpr const char* kSession = "org.freedesktop.login1.Session";

// Domains that show which user they were asked for.
class TFakeAccounts : public IAccounts {
 public:
  // Every account question answers false or nothing. Only AccountDomain gives a value.
  bool IsAdministrator(std::string_view) override { return false; }
  bool IsProcessOwnerAdministrator(int) override { return false; }
  bool IsCurrentProcessAdministrator() override { return false; }
  std::optional<std::string> AccountId(std::string_view) override { return std::nullopt; }
  // Prefixing "DOM-" shows which user name the backend passed, so alice gives "DOM-alice".
  std::string AccountDomain(std::string_view user) override { return "DOM-" + std::string(user); }
};

// Object path of a session, e.g. "c1" gives /org/freedesktop/login1/session/c1. The tests set
// properties there.
std::string SessionPath(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }

class LogindTest : public ::testing::Test {
 protected:
  // A skip in SetUp leaves FMock null, and gtest runs no test body after it.
  void SetUp() override {
    if (const auto missing = TDBusMock::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
    FMock = std::make_unique<TDBusMock>("logind");
    // The connection is shared, so a TLogindPower built from FLogind uses the same bus as
    // FSessions.
    FLogind = std::make_shared<TLogindBus>(FMock->Address());
    FSessions = std::make_unique<TLogindTerminalServices>(FLogind, FAccounts);
  }

  // Arguments follow the "ssusb" signature: id, seat, uid, user name, and active as 1 or 0.
  void AddSession(const std::string& id, std::uint32_t uid, const std::string& user, bool active) {
    FMock->Call(kManagerPath, kMockInterface, "AddSession", "ssusb", id.c_str(), "seat0", uid, user.c_str(),
                active ? 1 : 0);
  }

  // One string list per recorded call of the method on the manager object, in call order.
  std::vector<std::vector<std::string>> Calls(const std::string& method) {
    return FMock->MethodCalls(kManagerPath, method);
  }

  TFakeAccounts FAccounts;
  std::unique_ptr<TDBusMock> FMock;
  std::shared_ptr<TLogindBus> FLogind;
  std::unique_ptr<TLogindTerminalServices> FSessions;
};

TEST_F(LogindTest, EnumeratesSessionsInListOrderWithStableNumbers) {
  AddSession("2", 1000, "alice", true);
  AddSession("c1", 1001, "bob", false);
  AddSession("c7", 1002, "carol", false);
  // Only c1 is remote, only session 2 is x11 with display ":0", and only c7 has class greeter.
  FMock->SetFlag(SessionPath("c1"), kSession, "Remote", true);
  FMock->SetText(SessionPath("c1"), kSession, "RemoteHost", "pc-17");
  FMock->SetText(SessionPath("2"), kSession, "Type", "x11");
  FMock->SetText(SessionPath("2"), kSession, "Display", ":0");
  FMock->SetText(SessionPath("c7"), kSession, "Class", "greeter");

  const auto sessions = FSessions->EnumerateSessions();
  ASSERT_EQ(sessions.size(), 3u);

  // The numeric logind id "2" keeps its own number. The text ids c1 and c7 take kFirstMapped and
  // kFirstMapped + 1 in list order.
  EXPECT_EQ(sessions[0].Id, 2u);
  EXPECT_EQ(sessions[0].User, "alice");
  EXPECT_EQ(sessions[0].Domain, "DOM-alice");
  // alice was added active, so her state is Active; bob was added inactive and gets Connected.
  EXPECT_EQ(sessions[0].State, TSessionConnectState::Active);
  EXPECT_TRUE(sessions[0].Graphical);
  EXPECT_EQ(sessions[0].Display, ":0");
  EXPECT_FALSE(sessions[0].Remote);
  EXPECT_EQ(sessions[0].ClientHost, "");

  EXPECT_EQ(sessions[1].Id, TSessionIdMap::kFirstMapped);
  EXPECT_EQ(sessions[1].User, "bob");
  EXPECT_EQ(sessions[1].State, TSessionConnectState::Connected);
  EXPECT_TRUE(sessions[1].Remote);
  EXPECT_EQ(sessions[1].ClientHost, "pc-17");
  // Graphical follows Type, and c1 has no Type set here.
  EXPECT_FALSE(sessions[1].Graphical);

  EXPECT_EQ(sessions[2].Id, TSessionIdMap::kFirstMapped + 1);
  EXPECT_EQ(sessions[2].Class, "greeter");

  // The numbers hold for the life of the backend, also when the list changes.
  AddSession("c0", 1003, "dave", false);
  // c0 arrives after c1 and c7 and gets kFirstMapped + 2, while they keep their numbers. Numbers
  // go by first sight, not by the text's order.
  const auto again = FSessions->EnumerateSessions();
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[1].Id, TSessionIdMap::kFirstMapped);
  EXPECT_EQ(again[2].Id, TSessionIdMap::kFirstMapped + 1);
  EXPECT_EQ(again[3].Id, TSessionIdMap::kFirstMapped + 2);
}

TEST_F(LogindTest, MapsStatesAndTypes) {
  struct Case {
    const char* State;
    const char* Type;
    TSessionConnectState Expected;
    bool Graphical;
  };
  // Each logind state maps to one TSessionConnectState. x11 and wayland count as graphical; tty
  // and unspecified do not.
  const Case cases[] = {
      {"active", "x11", TSessionConnectState::Active, true},
      {"online", "wayland", TSessionConnectState::Connected, true},
      {"closing", "tty", TSessionConnectState::Disconnected, false},
      {"opening", "unspecified", TSessionConnectState::Other, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Ids "10" to "13" are decimal, so each keeps its number and session i has Id 10 + i.
    const std::string id = std::to_string(10 + i);
    AddSession(id, 1000, "alice", false);
    FMock->SetText(SessionPath(id), kSession, "State", cases[i].State);
    FMock->SetText(SessionPath(id), kSession, "Type", cases[i].Type);
  }
  const auto sessions = FSessions->EnumerateSessions();
  ASSERT_EQ(sessions.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].State);
    EXPECT_EQ(sessions[i].Id, 10 + i);
    EXPECT_EQ(sessions[i].State, cases[i].Expected);
    EXPECT_EQ(sessions[i].Graphical, cases[i].Graphical);
  }
}

TEST_F(LogindTest, QueriesOneSession) {
  AddSession("3", 1000, "alice", true);
  AddSession("c2", 1001, "bob", true);
  FMock->SetText(SessionPath("c2"), kSession, "RemoteHost", "thin-04");

  // A decimal id resolves without any earlier enumeration.
  const auto numeric = FSessions->QuerySession(3);
  ASSERT_TRUE(numeric.has_value());
  EXPECT_EQ(numeric->User, "alice");
  EXPECT_EQ(numeric->Domain, "DOM-alice");

  // A text id is known by its number only once it was handed out.
  EXPECT_FALSE(FSessions->QuerySession(TSessionIdMap::kFirstMapped).has_value());
  // Enumerating hands c2 the number kFirstMapped, and only after that does QuerySession find it.
  const auto listed = FSessions->EnumerateSessions();
  ASSERT_EQ(listed.size(), 2u);
  const auto mapped = FSessions->QuerySession(listed[1].Id);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->User, "bob");
  EXPECT_EQ(mapped->ClientHost, "thin-04");

  // 44 names no logind session here, so there is no value.
  EXPECT_FALSE(FSessions->QuerySession(44).has_value());
}

// logind keeps the session's start in microseconds since 1970; the session
// info carries whole seconds (StationDesk caps the idle time by it).
TEST_F(LogindTest, TheLogonTimeIsTheSessionsTimestampInSeconds) {
  AddSession("3", 1000, "alice", true);
  // Timestamp 1714557600999999 microseconds divided by 1,000,000 gives 1714557600. The fraction is
  // dropped, not rounded up to 1714557601.
  FMock->Call(SessionPath("3"), "org.freedesktop.DBus.Properties", "Set", "ssv", kSession, "Timestamp", "t",
              std::uint64_t{1714557600999999});
  const auto session = FSessions->QuerySession(3);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->LogonTime, 1714557600);
  // Enumeration fills LogonTime the same way as a single query.
  const auto listed = FSessions->EnumerateSessions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].LogonTime, 1714557600);
}

TEST_F(LogindTest, LogoffTerminatesTheLogindSession) {
  AddSession("5", 1000, "alice", true);
  AddSession("c3", 1001, "bob", true);
  const auto sessions = FSessions->EnumerateSessions();
  ASSERT_EQ(sessions.size(), 2u);

  // sessions[1] is c3 under a mapped number. Logging it off must send the text "c3" to
  // TerminateSession.
  EXPECT_TRUE(FSessions->LogoffSession(sessions[1].Id));
  EXPECT_TRUE(FSessions->LogoffSession(5));
  // A mapped number never handed out names no session: nothing is called.
  EXPECT_FALSE(FSessions->LogoffSession(TSessionIdMap::kFirstMapped + 50));

  // Two calls only: the unknown mapped number reached logind not at all.
  const auto calls = Calls("TerminateSession");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::vector<std::string>{"c3"});
  EXPECT_EQ(calls[1], std::vector<std::string>{"5"});
}

TEST_F(LogindTest, PowerRequestsAreNotInteractive) {
  TLogindPower power(FLogind);
  EXPECT_TRUE(power.PowerOff());
  EXPECT_TRUE(power.Reboot());
  // Each call carries one boolean, recorded as "false".
  EXPECT_EQ(Calls("PowerOff"), (std::vector<std::vector<std::string>>{{"false"}}));
  EXPECT_EQ(Calls("Reboot"), (std::vector<std::vector<std::string>>{{"false"}}));
}

TEST_F(LogindTest, MissingLogindIsAnErrorNotACrash) {
  AddSession("2", 1000, "alice", true);
  ASSERT_EQ(FSessions->EnumerateSessions().size(), 1u);
  TLogindPower power(FLogind);

  // The bus is there, logind is not.
  FMock->StopTemplate();
  // Enumeration throws PlatformError. Query, logoff and power requests report the failure through
  // their return values instead.
  EXPECT_THROW(FSessions->EnumerateSessions(), PlatformError);
  EXPECT_FALSE(FSessions->QuerySession(2).has_value());
  EXPECT_FALSE(FSessions->LogoffSession(2));
  EXPECT_FALSE(power.Reboot());

  // The bus itself goes away under the open connection.
  FMock.reset();
  // The same holds once the mock and its bus are gone under the open connection.
  EXPECT_THROW(FSessions->EnumerateSessions(), PlatformError);
  EXPECT_FALSE(power.PowerOff());
}

TEST(LogindBusTest, MissingBusIsReportedOnUseNotAtCreation) {
  testing::TempRoot root;
  // "no-bus" is a path in an empty temporary folder, so nothing listens there. Building TLogindBus
  // and the services on it must not throw.
  auto logind = std::make_shared<TLogindBus>("unix:path=" + (root / "no-bus"));
  TFakeAccounts accounts;
  TLogindTerminalServices sessions(logind, accounts);
  EXPECT_THROW(sessions.EnumerateSessions(), PlatformError);
  EXPECT_FALSE(TLogindPower(logind).PowerOff());
}

TEST(LogindBusTest, PlatformIsCreatedWithoutASystemBus) {
  testing::TempRoot root;
  // The variable is saved here and restored at the end. If it was unset before, it is unset again
  // rather than left empty, so later tests see the environment unchanged.
  const char* previous = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string saved = previous ? previous : "";
  // Points the system bus at a socket path where nothing listens.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root / "no-bus")).c_str(), 1);
  auto backend = CreateLinuxPlatform(Folders(root.Path()));
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->Name(), "linux");
  EXPECT_THROW(backend->TerminalServices().EnumerateSessions(), PlatformError);
  // The monitor waits for the bus instead: a service may start before it.
  EXPECT_NO_THROW(backend->SessionMonitor().Start({}));
  backend->SessionMonitor().Stop();
  // QueryStatus gives no value rather than throwing.
  EXPECT_FALSE(backend->ServiceControl().QueryStatus("KestrumStationKeeper").has_value());
  if (previous) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

TEST(SessionIdMapTest, NumbersAndTextIds) {
  TSessionIdMap map;
  // Decimal texts up to 999999 keep their value. Other ids take numbers from 1,000,000 in order of
  // first sight, and a repeated text gets its earlier number.
  EXPECT_EQ(map.ToNumber("0"), 0u);
  EXPECT_EQ(map.ToNumber("2"), 2u);
  EXPECT_EQ(map.ToNumber("999999"), 999999u);
  EXPECT_EQ(map.ToNumber("c1"), 1'000'000u);
  EXPECT_EQ(map.ToNumber("c2"), 1'000'001u);
  EXPECT_EQ(map.ToNumber("c1"), 1'000'000u);
  // Texts that would not map back to themselves, or would clash with the mapped range.
  EXPECT_EQ(map.ToNumber("02"), 1'000'002u);
  EXPECT_EQ(map.ToNumber("1000000"), 1'000'003u);
  EXPECT_EQ(map.ToNumber(""), 1'000'004u);

  EXPECT_EQ(map.ToLogindId(2), "2");
  EXPECT_EQ(map.ToLogindId(1'000'000), "c1");
  EXPECT_EQ(map.ToLogindId(1'000'002), "02");
  EXPECT_EQ(map.ToLogindId(1'000'003), "1000000");
  // 1,000,005 was never handed out, so there is no logind id.
  EXPECT_FALSE(map.ToLogindId(1'000'005).has_value());
}

TEST(SessionIdMapTest, ThreadsAgreeOnNumbers) {
  TSessionIdMap map;
  constexpr int kIds = 200;
  std::vector<std::vector<std::uint32_t>> seen(4, std::vector<std::uint32_t>(kIds));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      // Odd threads walk the ids backwards, so threads 0 and 2 race in one order and threads 1 and
      // 3 in the other.
      for (int i = 0; i < kIds; ++i) seen[t][i] = map.ToNumber("c" + std::to_string(t % 2 ? kIds - 1 - i : i));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint32_t> distinct;
  for (int i = 0; i < kIds; ++i) {
    EXPECT_EQ(seen[0][i], seen[2][i]);
    // Thread 1 saw id i at position kIds - 1 - i, so its row is read reversed.
    EXPECT_EQ(seen[0][i], seen[1][kIds - 1 - i]);
    distinct.insert(seen[0][i]);
    EXPECT_EQ(map.ToLogindId(seen[0][i]), "c" + std::to_string(i));
  }
  // 200 distinct numbers: no text got two numbers and no two texts shared one.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kIds));
}

}  // namespace
}  // namespace kestrum::platform

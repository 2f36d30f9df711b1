// The logind session monitor against python3-dbusmock's logind on a private bus.
// The template's AddSession sends no SessionNew, leaves RemoteHost empty and
// gives the type "test", so the tests send the signals and set the properties
// themselves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/linux/logind.h"
#include "platform/linux/logind_session_monitor.h"
#include "tests/support/child_process.h"
#include "tests/support/dbus_mock.h"
#include "tests/support/temp_root.h"

namespace kestrum::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::kMockInterface;
using testing::TDBusMock;

constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kSeat = "org.freedesktop.login1.Seat";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kSeatPath = "/org/freedesktop/login1/seat/seat0";
constexpr auto kPatience = 10s;

std::string SessionPath(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }

class TFakeAccounts : public IAccounts {
 public:
  bool IsAdministrator(std::string_view) override { return false; }
  bool IsProcessOwnerAdministrator(int) override { return false; }
  bool IsCurrentProcessAdministrator() override { return false; }
  std::optional<std::string> AccountId(std::string_view) override { return std::nullopt; }
  std::string AccountDomain(std::string_view) override { return "LAB"; }
};

// What the callbacks saw, in text form: "<event> <logind id>" for a session
// change (the number turned back through the shared id map), "power <event>",
// "shutdown".
class TRecorder {
 public:
  explicit TRecorder(TSessionIdMap& ids) : FIds(ids) {}

  TSessionMonitorCallbacks Callbacks() {
    return {[this](int type, std::uint32_t id) {
              const auto logindId = FIds.ToLogindId(id);
              if (OnSession) OnSession(type, id);
              Add(std::to_string(type) + " " + logindId.value_or("unmapped " + std::to_string(id)));
            },
            [this](int type) { Add("power " + std::to_string(type)); },
            [this] {
              if (OnShutdown) OnShutdown();
              Add("shutdown");
            },
            {}};
  }

  std::vector<std::string> Events() {
    std::lock_guard lock(FLock);
    return FEvents;
  }
  // Waits until the event has been seen from index `from` on; answers its index.
  std::optional<std::size_t> WaitFor(const std::string& event, std::size_t from = 0) {
    std::unique_lock lock(FLock);
    std::optional<std::size_t> found;
    FChanged.wait_for(lock, kPatience, [&] {
      for (std::size_t i = from; i < FEvents.size(); ++i) {
        if (FEvents[i] == event) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Called on the monitor's thread before the event is recorded.
  std::function<void(int, std::uint32_t)> OnSession;
  std::function<void()> OnShutdown;

 private:
  void Add(std::string event) {
    std::lock_guard lock(FLock);
    FEvents.push_back(std::move(event));
    FChanged.notify_all();
  }

  TSessionIdMap& FIds;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FEvents;
};

class SessionMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = TDBusMock::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
    FMock = std::make_unique<TDBusMock>("logind");
    FLogind = std::make_shared<TLogindBus>(FMock->Address());
    FSessions = std::make_unique<TLogindTerminalServices>(FLogind, FAccounts);
    SetDiagnosticSink([this](std::string_view text) {
      std::lock_guard lock(FProblemsLock);
      FProblems.emplace_back(text);
    });
  }

  void TearDown() override { SetDiagnosticSink({}); }

  // A user's graphical session on the seat: one of the station's sessions.
  void AddSession(const std::string& id, std::uint32_t uid, const std::string& user, bool active,
                  const std::string& type = "x11", const std::string& sessionClass = "user") {
    FMock->Call(kManagerPath, kMockInterface, "AddSession", "ssusb", id.c_str(), "seat0", uid, user.c_str(),
                active ? 1 : 0);
    SetQuietly(SessionPath(id), kSession, "Type", type);
    SetQuietly(SessionPath(id), kSession, "Class", sessionClass);
  }
  // A session that begins while the monitor runs, announced as logind does. Made
  // as a plain object: the template's AddSession would also make it the seat's
  // active session.
  void NewSession(const std::string& id, const std::string& type = "x11", const std::string& sessionClass = "user",
                  const std::string& name = {}) {
    const std::uint32_t uid = 2000 + static_cast<std::uint32_t>(++FUsers);
    const std::string user = name.empty() ? "u" + std::to_string(FUsers) : name;
    const std::string userPath = "/org/freedesktop/login1/user/" + std::to_string(uid);
    FMock->Call(kManagerPath, kMockInterface, "AddObject", "ssa{sv}a(ssss)", SessionPath(id).c_str(), kSession, 10,
                "Id", "s", id.c_str(), "Name", "s", user.c_str(), "Class", "s", sessionClass.c_str(), "Type", "s",
                type.c_str(), "Seat", "(so)", "seat0", kSeatPath, "User", "(uo)", uid, userPath.c_str(), "Active", "b",
                0, "Remote", "b", 0, "RemoteHost", "s", "", "State", "s", "online", 0);
    EmitSessionSignal("SessionNew", id);
  }
  void SetQuietly(const std::string& path, const char* interface, const char* name, const std::string& value) {
    Quietly(path, interface);
    FMock->Call(path, interface, "KestrumSetQuietly", "ssv", interface, name, "s", value.c_str());
  }
  void AddRemoteSession(const std::string& id, std::uint32_t uid, const std::string& user, const std::string& host) {
    AddSession(id, uid, user, true);
    FMock->SetFlag(SessionPath(id), kSession, "Remote", true);
    FMock->SetText(SessionPath(id), kSession, "RemoteHost", host);
  }

  void EmitSessionSignal(const char* member, const std::string& id) {
    FMock->Call(kManagerPath, kMockInterface, "EmitSignal", "sssav", kManager, member, "so", 2, "s", id.c_str(), "o",
                SessionPath(id).c_str());
  }
  void EmitFlagSignal(const char* member, bool value) {
    FMock->Call(kManagerPath, kMockInterface, "EmitSignal", "sssav", kManager, member, "b", 1, "b", value ? 1 : 0);
  }
  // The seat's active session, announced with its value as logind does ("" for none).
  void SetActiveSession(const std::string& id) {
    FMock->Call(kSeatPath, kProperties, "Set", "ssv", kSeat, "ActiveSession", "(so)", id.c_str(),
                id.empty() ? "/" : SessionPath(id).c_str());
  }
  // Changes a property without a signal, then announces only its name.
  void InvalidateFlag(const std::string& path, const char* interface, const char* name, bool value) {
    Quietly(path, interface);
    FMock->Call(path, interface, "KestrumSetQuietly", "ssv", interface, name, "b", value ? 1 : 0);
    EmitInvalidated(path, interface, name);
  }
  void InvalidateActiveSession(const std::string& id) {
    Quietly(kSeatPath, kSeat);
    FMock->Call(kSeatPath, kSeat, "KestrumSetQuietly", "ssv", kSeat, "ActiveSession", "(so)", id.c_str(),
                SessionPath(id).c_str());
    EmitInvalidated(kSeatPath, kSeat, "ActiveSession");
  }

  // Inhibitors as the mock lists them, asked on a connection of the caller's own.
  std::size_t InhibitorCount() {
    sd_bus* bus = nullptr;
    sd_bus_new(&bus);
    sd_bus_set_address(bus, FMock->Address().c_str());
    sd_bus_set_bus_client(bus, 1);
    std::size_t count = 0;
    if (sd_bus_start(bus) >= 0) {
      sd_bus_message* reply = nullptr;
      if (sd_bus_call_method(bus, FMock->BusName().c_str(), kManagerPath, kManager, "ListInhibitors", nullptr, &reply,
                             "") >= 0) {
        sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(ssssuu)");
        while (sd_bus_message_skip(reply, "(ssssuu)") > 0) ++count;
        sd_bus_message_unref(reply);
      }
    }
    sd_bus_flush_close_unref(bus);
    return count;
  }

  std::vector<std::string> Problems() {
    std::lock_guard lock(FProblemsLock);
    return FProblems;
  }

  TFakeAccounts FAccounts;
  std::unique_ptr<TDBusMock> FMock;
  std::shared_ptr<TLogindBus> FLogind;
  std::unique_ptr<TLogindTerminalServices> FSessions;

 private:
  // The template cannot change a property without announcing it; this method can.
  void Quietly(const std::string& path, const char* interface) {
    if (!FQuiet.insert(path).second) return;
    FMock->Call(path, kMockInterface, "AddMethod", "sssss", interface, "KestrumSetQuietly", "ssv", "",
                "self.props[args[0]][args[1]] = args[2]");
  }
  void EmitInvalidated(const std::string& path, const char* interface, const char* name) {
    FMock->Call(path, kMockInterface, "EmitSignal", "sssav", kProperties, "PropertiesChanged", "sa{sv}as", 3, "s",
                interface, "a{sv}", 0, "as", 1, name);
  }

  std::set<std::string> FQuiet;
  int FUsers = 0;
  std::mutex FProblemsLock;
  std::vector<std::string> FProblems;
};

// Each step of the script, in order, against one running monitor: what the test
// does on the bus and the events that must follow, before a marker logon that
// the test sends after the step.
TEST_F(SessionMonitorTest, SignalsBecomeEvents) {
  AddSession("2", 1000, "alice", true);
  AddRemoteSession("c1", 1001, "bob", "pc-17");
  AddSession("3", 1002, "carol", false);
  SetActiveSession("2");

  TRecorder recorder(FLogind->SessionIds);
  TLogindSessionMonitor monitor(FLogind);
  monitor.Start(recorder.Callbacks());

  struct Step {
    const char* What;
    std::function<void()> Act;
    std::vector<std::string> Expected;
  };
  const Step steps[] = {
      {"logon", [&] { NewSession("c5"); }, {"5 c5"}},
      {"greeter", [&] { NewSession("c6", "x11", "greeter"); }, {}},
      {"ssh login", [&] { NewSession("c7", "tty"); }, {}},
      {"ssh logoff", [&] { EmitSessionSignal("SessionRemoved", "c7"); }, {}},
      {"greeter ends", [&] { EmitSessionSignal("SessionRemoved", "c6"); }, {}},
      {"a session whose type comes later", [&] {
         NewSession("c8", "unspecified");
         FMock->SetText(SessionPath("c8"), kSession, "Type", "wayland");
       }, {"5 c8"}},
      {"remote disconnect", [&] { FMock->SetFlag(SessionPath("c1"), kSession, "Active", false); }, {"4 c1"}},
      {"remote connect", [&] { FMock->SetFlag(SessionPath("c1"), kSession, "Active", true); }, {"3 c1"}},
      {"console session leaves the active state", [&] { FMock->SetFlag(SessionPath("2"), kSession, "Active", false); },
       {}},
      {"lock", [&] { FMock->SetFlag(SessionPath("c1"), kSession, "LockedHint", true); }, {"7 c1"}},
      {"unlock", [&] { FMock->SetFlag(SessionPath("c1"), kSession, "LockedHint", false); }, {"8 c1"}},
      {"other property", [&] { FMock->SetFlag(SessionPath("c1"), kSession, "IdleHint", true); }, {}},
      {"console switch", [&] { SetActiveSession("3"); }, {"2 2", "1 3"}},
      {"console to nobody", [&] { SetActiveSession(""); }, {"2 3"}},
      {"console from nobody", [&] { SetActiveSession("2"); }, {"1 2"}},
      {"console unchanged", [&] { SetActiveSession("2"); }, {}},
      {"remote disconnect, name only", [&] { InvalidateFlag(SessionPath("c1"), kSession, "Active", false); }, {"4 c1"}},
      {"console lock, name only", [&] { InvalidateFlag(SessionPath("2"), kSession, "LockedHint", true); }, {"7 2"}},
      {"console switch, name only", [&] { InvalidateActiveSession("3"); }, {"2 2", "1 3"}},
      {"going to sleep", [&] { EmitFlagSignal("PrepareForSleep", true); }, {}},
      {"resume", [&] { EmitFlagSignal("PrepareForSleep", false); }, {"power 7"}},
      {"logoff", [&] { EmitSessionSignal("SessionRemoved", "c1"); }, {"6 c1"}},
  };
  std::size_t from = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].What);
    steps[i].Act();
    const std::string marker = "m" + std::to_string(i);
    NewSession(marker);
    const auto at = recorder.WaitFor("5 " + marker, from);
    ASSERT_TRUE(at.has_value()) << FMock->Log();
    const auto events = recorder.Events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(from),
                                       events.begin() + static_cast<std::ptrdiff_t>(*at)),
              steps[i].Expected);
    from = *at + 1;
  }
  monitor.Stop();
}

TEST_F(SessionMonitorTest, EventNumbersAgreeWithTheTerminalServices) {
  AddSession("c2", 1000, "alice", true);
  // c2 is numbered by the terminal services first, c4 by the monitor first.
  const auto before = FSessions->EnumerateSessions();
  ASSERT_EQ(before.size(), 1u);
  const std::uint32_t c2 = before[0].Id;

  TRecorder recorder(FLogind->SessionIds);
  std::vector<std::pair<std::uint32_t, std::string>> queried;
  // Callbacks call back into the terminal services: nothing may be held then.
  recorder.OnSession = [&](int, std::uint32_t id) {
    const auto session = FSessions->QuerySession(id);
    queried.emplace_back(id, session ? session->User : "?");
  };
  TLogindSessionMonitor monitor(FLogind);
  monitor.Start(recorder.Callbacks());
  NewSession("c4", "x11", "user", "bob");
  EmitSessionSignal("SessionRemoved", "c2");
  ASSERT_TRUE(recorder.WaitFor("6 c2").has_value());
  monitor.Stop();

  const auto after = FSessions->EnumerateSessions();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].Id, c2);
  ASSERT_EQ(queried.size(), 2u);
  EXPECT_EQ(queried[0], std::make_pair(after[1].Id, std::string("bob")));
  EXPECT_EQ(queried[1], std::make_pair(c2, std::string("alice")));
  EXPECT_NE(c2, after[1].Id);
}

TEST_F(SessionMonitorTest, ShutdownIsAnnouncedUnderADelayLock) {
  TRecorder recorder(FLogind->SessionIds);
  std::atomic<std::size_t> heldDuringCallback{99};
  recorder.OnShutdown = [&] { heldDuringCallback = InhibitorCount(); };
  TLogindSessionMonitor monitor(FLogind);
  monitor.Start(recorder.Callbacks());

  // Taken before Start returns.
  const std::vector<std::vector<std::string>> inhibit = {
      {"shutdown", "Kestrum Guard", "Telling the lab server that the station turns off", "delay"}};
  EXPECT_EQ(FMock->MethodCalls(kManagerPath, "Inhibit"), inhibit);
  EXPECT_EQ(InhibitorCount(), 1u);

  EmitFlagSignal("PrepareForShutdown", true);
  ASSERT_TRUE(recorder.WaitFor("shutdown").has_value());
  EXPECT_EQ(heldDuringCallback, 1u);
  // Released once the goodbye is said, so that the shutdown goes on.
  EXPECT_TRUE(testing::WaitUntil([&] { return InhibitorCount() == 0; }, kPatience));

  // A shutdown that is called off leaves the station ready for the next one.
  EmitFlagSignal("PrepareForShutdown", false);
  EXPECT_TRUE(testing::WaitUntil([&] { return InhibitorCount() == 1; }, kPatience));
  EXPECT_EQ(FMock->MethodCalls(kManagerPath, "Inhibit").size(), 2u);
  EXPECT_EQ(recorder.Events(), std::vector<std::string>{"shutdown"});

  // Stopping lets go of the lock: a service that ends holds up nothing.
  monitor.Stop();
  EXPECT_TRUE(testing::WaitUntil([&] { return InhibitorCount() == 0; }, kPatience));
}

TEST_F(SessionMonitorTest, StopIsPromptAndFinal) {
  TRecorder first(FLogind->SessionIds);
  TLogindSessionMonitor monitor(FLogind);
  monitor.Stop();  // before any Start: nothing to do
  monitor.Start(first.Callbacks());
  NewSession("c1");
  ASSERT_TRUE(first.WaitFor("5 c1").has_value());

  // The monitor waits on the bus with no time-out: only the wake ends it.
  const auto started = std::chrono::steady_clock::now();
  monitor.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  monitor.Stop();

  // Started again with other callbacks: those get what follows, the first ones nothing.
  TRecorder second(FLogind->SessionIds);
  monitor.Start(second.Callbacks());
  NewSession("c2");
  ASSERT_TRUE(second.WaitFor("5 c2").has_value());
  EXPECT_EQ(first.Events(), std::vector<std::string>{"5 c1"});
  EXPECT_EQ(second.Events(), std::vector<std::string>{"5 c2"});

  // A Start on a running monitor replaces it: no event is delivered twice.
  TRecorder third(FLogind->SessionIds);
  monitor.Start(third.Callbacks());
  NewSession("c3");
  ASSERT_TRUE(third.WaitFor("5 c3").has_value());
  EXPECT_EQ(second.Events(), std::vector<std::string>{"5 c2"});
}

TEST_F(SessionMonitorTest, CallbacksMayFailOrStopTheMonitor) {
  AddSession("c3", 1000, "alice", true);
  AddSession("c1", 1001, "bob", true);
  TRecorder recorder(FLogind->SessionIds);
  TLogindSessionMonitor monitor(FLogind);
  recorder.OnSession = [&](int type, std::uint32_t) {
    if (type == 6) throw std::runtime_error("lab server unreachable");
    if (type == 8) monitor.Stop();
  };
  monitor.Start(recorder.Callbacks());

  EmitSessionSignal("SessionRemoved", "c1");
  NewSession("c2");
  ASSERT_TRUE(recorder.WaitFor("5 c2").has_value());
  EXPECT_THAT(Problems(), ::testing::Contains(HasSubstr("lab server unreachable")));

  // Stop from a callback returns; what follows is not delivered.
  FMock->SetFlag(SessionPath("c3"), kSession, "LockedHint", false);
  NewSession("c4");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"5 c2", "8 c3"}));
  monitor.Stop();
}

TEST_F(SessionMonitorTest, LogindMissingIsReportedNotRaised) {
  FMock->StopTemplate();
  TRecorder recorder(FLogind->SessionIds);
  TLogindSessionMonitor monitor(FLogind);
  ASSERT_NO_THROW(monitor.Start(recorder.Callbacks()));
  EXPECT_THAT(Problems(), ::testing::Contains(HasSubstr("Cannot delay the system shutdown")));
  monitor.Stop();
}

TEST_F(SessionMonitorTest, LostBusIsReportedAndStopStaysPrompt) {
  TRecorder recorder(FLogind->SessionIds);
  TLogindSessionMonitor monitor(FLogind, 20ms);
  monitor.Start(recorder.Callbacks());
  FMock.reset();
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        for (const auto& problem : Problems()) {
          if (problem.find("connection to logind's bus was lost") != std::string::npos) return true;
        }
        return false;
      },
      kPatience));
  // Trying again and again, yet woken at once.
  std::this_thread::sleep_for(100ms);
  const auto started = std::chrono::steady_clock::now();
  monitor.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// A service that starts before the system bus: nothing raised, the wait is
// noticed, and the monitor follows the bus once it is there.
TEST(SessionMonitorBusTest, ABusThatComesLaterIsFollowed) {
  if (const auto missing = TDBusMock::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  testing::TempRoot root;
  const std::string socket = root / "bus";
  auto logind = std::make_shared<TLogindBus>("unix:path=" + socket);
  TRecorder recorder(logind->SessionIds);
  std::mutex noticesLock;
  std::vector<std::string> notices;
  TSessionMonitorCallbacks callbacks = recorder.Callbacks();
  callbacks.Notice = [&](std::string_view text) {
    std::lock_guard lock(noticesLock);
    notices.emplace_back(text);
  };
  const auto noticed = [&](const std::string& part) {
    std::lock_guard lock(noticesLock);
    return std::any_of(notices.begin(), notices.end(),
                       [&](const std::string& text) { return text.find(part) != std::string::npos; });
  };
  TLogindSessionMonitor monitor(logind, 20ms);
  ASSERT_NO_THROW(monitor.Start(callbacks));
  EXPECT_TRUE(noticed("wait for the system bus"));

  TDBusMock mock("logind", socket);
  EXPECT_TRUE(testing::WaitUntil([&] { return noticed("bus is back"); }, kPatience));
  mock.Call(kManagerPath, kMockInterface, "AddSession", "ssusb", "c1", "seat0", 1000u, "alice", 1);
  mock.SetText(SessionPath("c1"), kSession, "Type", "x11");
  EXPECT_TRUE(recorder.WaitFor("5 c1").has_value()) << mock.Log();
  EXPECT_TRUE(testing::WaitUntil([&] { return mock.MethodCalls(kManagerPath, "Inhibit").size() == 1u; }, kPatience));
  const auto started = std::chrono::steady_clock::now();
  monitor.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// logind restarting loses its inhibitors and its subscribers' place: the delay
// lock is taken again and the sessions it then has are followed.
TEST_F(SessionMonitorTest, ARestartedLogindIsFollowed) {
  AddSession("2", 1000, "alice", true);
  TRecorder recorder(FLogind->SessionIds);
  std::atomic<int> notices{0};
  TSessionMonitorCallbacks callbacks = recorder.Callbacks();
  callbacks.Notice = [&](std::string_view text) {
    if (text.find("logind is on the bus") != std::string_view::npos) ++notices;
  };
  TLogindSessionMonitor monitor(FLogind);
  monitor.Start(callbacks);
  ASSERT_EQ(InhibitorCount(), 1u);

  FMock->StopTemplate();
  FMock->StartTemplate();
  ASSERT_TRUE(testing::WaitUntil([&] { return notices.load() == 1 && InhibitorCount() == 1; }, kPatience))
      << FMock->Log();
  // The new logind knows no session "2" any more: that is its logoff.
  EXPECT_TRUE(recorder.WaitFor("6 2").has_value());
  NewSession("c9");
  EXPECT_TRUE(recorder.WaitFor("5 c9").has_value());
  monitor.Stop();
}

}  // namespace
}  // namespace kestrum::platform

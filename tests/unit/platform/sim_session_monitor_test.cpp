/*
 * Drives the sim session monitor. TSimSessionWatch compares sessions.json with a baseline and
 * reads new lines of events.jsonl, turning what changed into SessionChange, PowerEvent and
 * SystemShutdown callbacks on each Poll. Baseline must come first; after a Poll the state seen
 * becomes the next baseline, so each change is reported once. TSimSessionMonitor runs these polls
 * on its own thread between Start and Stop. TRecorder and the fixture collect callbacks and
 * diagnostics under locks because they may arrive from that thread.
 */
#include "platform/sim/sim_session_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/platform.h"
#include "tests/support/temp_root.h"

namespace kestrum::platform {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

// Events become text so expected lists compare as strings; the type numbers are those the monitor
// passes.
std::string Session(int type, int id) { return "session " + std::to_string(type) + " " + std::to_string(id); }
// A resume line arrives as PowerEvent type 7.
const std::string kResume = "power 7";
const std::string kShutdown = "shutdown";

// Collects what the monitor delivers, from whichever thread.
class TRecorder {
 public:
  TSessionMonitorCallbacks Callbacks() {
    TSessionMonitorCallbacks callbacks;
    // The id is cast to int only for formatting.
    callbacks.SessionChange = [this](int type, std::uint32_t id) { Add(Session(type, static_cast<int>(id))); };
    callbacks.PowerEvent = [this](int type) { Add("power " + std::to_string(type)); };
    callbacks.SystemShutdown = [this] { Add(kShutdown); };
    return callbacks;
  }

  void Add(std::string event) {
    std::lock_guard guard(FLock);
    FEvents.push_back(std::move(event));
    // The notification wakes WaitFor once enough events are in.
    FChanged.notify_all();
  }

  Events Take() {
    std::lock_guard guard(FLock);
    // Take empties the list under the lock, so each check sees only what came since the last Take.
    return std::exchange(FEvents, {});
  }

  // Waits for `count` events in all; a bound against hanging, not a speed target.
  bool WaitFor(std::size_t count) {
    std::unique_lock guard(FLock);
    return FChanged.wait_for(guard, 20s, [&] { return FEvents.size() >= count; });
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  Events FEvents;
};

class SimSessionMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDiagnosticSink([this](std::string_view text) {
      // Diagnostics may come from the monitor thread, hence the lock.
      std::lock_guard guard(FProblemsLock);
      FProblems.emplace_back(text);
    });
  }
  void TearDown() override { SetDiagnosticSink({}); }

  // Whole files appear at once, as a careful writer would make them.
  void WriteSim(const std::string& name, const std::string& content) {
    FRoot.WriteFile("sim/" + name + ".tmp", content);
    // rename within one folder replaces the file in one step on POSIX, so a poll never reads half
    // a file.
    ASSERT_EQ(std::rename((FRoot / ("sim/" + name + ".tmp")).c_str(), (FRoot / ("sim/" + name)).c_str()), 0);
  }
  void AppendEvents(const std::string& text) {
    std::filesystem::create_directories(FRoot / "sim");
    // Binary append keeps "\r\n" and partial lines exactly as written.
    std::ofstream out(FRoot / "sim/events.jsonl", std::ios::binary | std::ios::app);
    out << text;
  }
  std::size_t ProblemCount() {
    std::lock_guard guard(FProblemsLock);
    return FProblems.size();
  }

  testing::TempRoot FRoot;
  // FFolders is declared before FWatch, which is built from it.
  Folders FFolders{FRoot.Path()};
  sim::TSimSessionWatch FWatch{FFolders};
  TRecorder FRecorder;
  std::mutex FProblemsLock;
  std::vector<std::string> FProblems;
};

// A console session: empty client_host, active.
constexpr const char* kConsole = R"({"id": 1, "user": "alice", "client_host": "", "state": "active"})";

struct TransitionCase {
  const char* Name;
  std::string Before;
  std::optional<std::string> After;  // nullopt: the file is removed
  Events Expected;
};

// Each case removes the file, writes Before (an empty Before means no file), takes a baseline,
// applies After, then polls twice. Key order, spacing and "locked": false versus absent do not
// count as changes. A missing state reads as active, and a missing file logs every session off.
// Expected lists are compared in order.
TEST_F(SimSessionMonitorTest, SessionFileChangesBecomeSessionEvents) {
  const std::vector<TransitionCase> cases = {
      {"baseline sessions are not reported", std::string("[") + kConsole + "]", std::string("[") + kConsole + "]", {}},
      {"rewrite with the same meaning",
       R"([{"id": 2, "user": "bob", "client_host": "pc9", "state": "active", "locked": false}])",
       R"([ {"state":"active","client_host":"pc9","user":"bob","id":2} ])",
       {}},
      {"logon", "[]", R"([{"id": 3, "user": "bob", "state": "disconnected"}])", {Session(5, 3)}},
      {"logon into an empty station without a file", "", R"([{"id": 3}])", {Session(5, 3)}},
      {"logoff", std::string("[") + kConsole + R"(, {"id": 4}])", R"([{"id": 4}])", {Session(6, 1)}},
      {"file removed logs everybody off", R"([{"id": 4}, {"id": 5}])", std::nullopt, {Session(6, 4), Session(6, 5)}},
      {"remote disconnect", R"([{"id": 7, "client_host": "pc9", "state": "active"}])",
       R"([{"id": 7, "client_host": "pc9", "state": "disconnected"}])", {Session(4, 7)}},
      {"remote session leaving active for connected", R"([{"id": 7, "client_host": "pc9"}])",
       R"([{"id": 7, "client_host": "pc9", "state": "connected"}])", {Session(4, 7)}},
      {"remote connect", R"([{"id": 7, "client_host": "pc9", "state": "disconnected"}])",
       R"([{"id": 7, "client_host": "pc9", "state": "active"}])", {Session(3, 7)}},
      {"console disconnect", R"([{"id": 1, "state": "active"}])", R"([{"id": 1, "state": "disconnected"}])",
       {Session(2, 1)}},
      {"console connect", R"([{"id": 1, "state": "connected"}])", R"([{"id": 1}])", {Session(1, 1)}},
      {"between inactive states nothing", R"([{"id": 1, "state": "connected"}])",
       R"([{"id": 1, "state": "disconnected"}])", {}},
      {"lock", R"([{"id": 1}])", R"([{"id": 1, "locked": true}])", {Session(7, 1)}},
      {"unlock", R"([{"id": 1, "locked": true}])", R"([{"id": 1, "locked": false}])", {Session(8, 1)}},
      {"console session taken over from a remote client", R"([{"id": 1, "client_host": ""}])",
       R"([{"id": 1, "client_host": "pc9"}])", {Session(2, 1), Session(3, 1)}},
      {"several changes at once", R"([{"id": 1}, {"id": 2}, {"id": 3, "client_host": "pc9"}])",
       R"([{"id": 3, "client_host": "pc9", "state": "disconnected", "locked": true}, {"id": 1}, {"id": 8}])",
       {Session(6, 2), Session(4, 3), Session(7, 3), Session(5, 8)}},
      // Only the station's users count: a greeter, an SSH or a text login is not one.
      {"greeter, SSH and text logins come and go unseen",
       R"([{"id": 1}, {"id": 9, "class": "greeter", "user": "lightdm"}, {"id": 10, "type": "tty", "remote": true}])",
       R"([{"id": 1}, {"id": 11, "type": "tty", "seat": "seat0"}, {"id": 12, "class": "greeter", "locked": true}])",
       {}},
      {"a session that becomes graphical logs on then", R"([{"id": 13, "type": "unspecified"}])",
       R"([{"id": 13, "type": "wayland"}])", {Session(5, 13)}},
      {"a remote desktop without a seat is no user of a single-session station",
       "[]", R"([{"id": 14, "type": "x11", "client_host": "pc9"}])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // std::remove failing on a missing file is harmless here.
    std::remove((FRoot / "sim/sessions.json").c_str());
    if (!c.Before.empty()) WriteSim("sessions.json", c.Before);
    FWatch.Baseline();
    if (c.After) {
      WriteSim("sessions.json", *c.After);
    } else {
      std::remove((FRoot / "sim/sessions.json").c_str());
    }
    FWatch.Poll(FRecorder.Callbacks());
    EXPECT_EQ(FRecorder.Take(), c.Expected);
    FWatch.Poll(FRecorder.Callbacks());
    EXPECT_EQ(FRecorder.Take(), Events{}) << "a change is reported once";
  }
  EXPECT_EQ(ProblemCount(), 0u);
}

TEST_F(SimSessionMonitorTest, UnreadableSessionFileChangesNothing) {
  WriteSim("sessions.json", R"([{"id": 2}, {"id": 3}])");
  FWatch.Baseline();
  // Truncated JSON, an empty file, whitespace only and an object instead of an array each leave
  // the last good state and give no event.
  for (const std::string text : {R"([{"id": 2}, {"id")", "", "  \n", R"({"id": 2})"}) {
    SCOPED_TRACE(text);
    // Written in place with FRoot.WriteFile, not via WriteSim.
    FRoot.WriteFile("sim/sessions.json", text);
    FWatch.Poll(FRecorder.Callbacks());
    EXPECT_EQ(FRecorder.Take(), Events{});
  }
  EXPECT_EQ(ProblemCount(), 2u) << "the damaged text and the object are reported, a blank file is not";

  // Back to a readable file: only the real difference from the last good state.
  WriteSim("sessions.json", R"([{"id": 3}])");
  FWatch.Poll(FRecorder.Callbacks());
  EXPECT_EQ(FRecorder.Take(), Events{Session(6, 2)});
}

TEST_F(SimSessionMonitorTest, EventsFileGivesPowerEvents) {
  // Written before Baseline, so these lines are skipped as history.
  AppendEvents("{\"power\": \"resume\"}\n{\"power\": \"shutdown\"}\n");
  FWatch.Baseline();
  FWatch.Poll(FRecorder.Callbacks());
  EXPECT_EQ(FRecorder.Take(), Events{}) << "lines written before the start are history";

  // No event comes from the non-JSON text, the suspend line or the array. The trailing
  // "{\"power\": " has no newline and is held until it is whole.
  AppendEvents(
      "{\"power\": \"resume\"}\n"
      "not json at all\n"
      "\n"
      "{\"power\": \"suspend\"}\r\n"
      "[\"power\", \"resume\"]\n"
      "{\"power\":\"shutdown\"}\n"
      "{\"power\": ");
  FWatch.Poll(FRecorder.Callbacks());
  EXPECT_EQ(FRecorder.Take(), (Events{kResume, kShutdown}));
  EXPECT_EQ(ProblemCount(), 3u) << "each unknown line once; the blank one is not a problem";

  // A line still being written is taken once it is whole.
  AppendEvents("\"resume\"}\n");
  FWatch.Poll(FRecorder.Callbacks());
  EXPECT_EQ(FRecorder.Take(), Events{kResume});
  EXPECT_EQ(ProblemCount(), 3u);

  // A line that never ends is not hoarded; it is dropped whole, once.
  AppendEvents("{\"power\": \"" + std::string(100 * 1024, 'x'));
  FWatch.Poll(FRecorder.Callbacks());
  AppendEvents(std::string(100 * 1024, 'x'));
  FWatch.Poll(FRecorder.Callbacks());
  AppendEvents("\"}\n{\"power\": \"shutdown\"}\n");
  FWatch.Poll(FRecorder.Callbacks());
  EXPECT_EQ(FRecorder.Take(), Events{kShutdown});
  EXPECT_EQ(ProblemCount(), 4u);
}

TEST_F(SimSessionMonitorTest, ReplacedEventsFileIsReadFromItsStart) {
  // Two hundred spaces make the first file longer than its replacement, whose smaller size means
  // reading starts again at offset 0.
  AppendEvents(std::string(200, ' ') + "\n{\"power\": \"resume\"}\n");
  FWatch.Baseline();
  // Shorter than what was read, and another file altogether.
  WriteSim("events.jsonl", "{\"power\": \"shutdown\"}\n");
  FWatch.Poll(FRecorder.Callbacks());
  EXPECT_EQ(FRecorder.Take(), Events{kShutdown});

  // After removal and recreation the new file is also read from its start.
  std::remove((FRoot / "sim/events.jsonl").c_str());
  FWatch.Poll(FRecorder.Callbacks());
  AppendEvents("{\"power\": \"resume\"}\n");
  FWatch.Poll(FRecorder.Callbacks());
  EXPECT_EQ(FRecorder.Take(), Events{kResume});
}

TEST_F(SimSessionMonitorTest, PlatformMonitorDeliversUntilStoppedAndRestarts) {
  WriteSim("sessions.json", R"([{"id": 2, "user": "alice"}])");
  std::unique_ptr<IPlatform> platform = CreatePlatform("sim", FFolders);
  ISessionMonitor& monitor = platform->SessionMonitor();
  // Stop before Start is a no-op, and a second Stop is harmless.
  monitor.Stop();  // never started: nothing to do

  monitor.Start(FRecorder.Callbacks());
  WriteSim("sessions.json", R"([{"id": 2, "user": "alice"}, {"id": 3, "user": "bob"}])");
  // Nothing is taken in between, so the count accumulates: first 1, then 2.
  ASSERT_TRUE(FRecorder.WaitFor(1));
  AppendEvents("{\"power\": \"resume\"}\n");
  ASSERT_TRUE(FRecorder.WaitFor(2));
  monitor.Stop();
  monitor.Stop();
  EXPECT_EQ(FRecorder.Take(), (Events{Session(5, 3), kResume}));

  // What happened while stopped is the new baseline.
  WriteSim("sessions.json", R"([{"id": 3, "user": "bob"}])");
  // While stopped, the first session's logoff happened; Start baselines it away, so only the lock
  // is reported.
  monitor.Start(FRecorder.Callbacks());
  WriteSim("sessions.json", R"([{"id": 3, "user": "bob", "locked": true}])");
  ASSERT_TRUE(FRecorder.WaitFor(1));
  monitor.Stop();
  EXPECT_EQ(FRecorder.Take(), Events{Session(7, 3)});
}

TEST_F(SimSessionMonitorTest, StopWakesTheMonitorAtOnce) {
  // A 60 s poll interval; Stop must wake the thread instead of waiting it out, bounded here by 30
  // s.
  sim::TSimSessionMonitor monitor(FFolders, 60s);
  monitor.Start(FRecorder.Callbacks());
  const auto start = std::chrono::steady_clock::now();
  monitor.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "Stop waited for the poll interval";
}

TEST_F(SimSessionMonitorTest, NoCallbackRunsAfterStop) {
  // Four sessions all locking at once give four queued callbacks from one poll, each taking 50 ms.
  WriteSim("sessions.json", R"([{"id": 1}, {"id": 2}, {"id": 3}, {"id": 4}])");
  sim::TSimSessionMonitor monitor(FFolders, 1ms);
  std::atomic<bool> inCallback = false;
  std::atomic<int> calls = 0;
  TSessionMonitorCallbacks callbacks;
  callbacks.SessionChange = [&](int, std::uint32_t) {
    inCallback = true;
    ++calls;
    std::this_thread::sleep_for(50ms);
    inCallback = false;
  };
  monitor.Start(callbacks);
  WriteSim("sessions.json", R"([{"id": 1, "locked": true}, {"id": 2, "locked": true}, {"id": 3, "locked": true},
                                {"id": 4, "locked": true}])");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!inCallback && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(inCallback);

  monitor.Stop();
  // Stop waits for the running callback and drops the rest, so fewer than four arrive.
  EXPECT_FALSE(inCallback) << "Stop returned while a callback was running";
  const int delivered = calls;
  EXPECT_LT(delivered, 4) << "the events still queued when Stop came were delivered";
  // The pause gives any stray late callback time to show.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls, delivered);
}

TEST_F(SimSessionMonitorTest, CallbackMayStopTheMonitor) {
  sim::TSimSessionMonitor monitor(FFolders, 1ms);
  std::atomic<int> shutdowns = 0;
  TSessionMonitorCallbacks callbacks;
  // Stop from inside a callback must not deadlock, and the second queued shutdown is not
  // delivered.
  callbacks.SystemShutdown = [&] {
    ++shutdowns;
    monitor.Stop();
  };
  monitor.Start(callbacks);
  AppendEvents("{\"power\": \"shutdown\"}\n{\"power\": \"shutdown\"}\n");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (shutdowns == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  monitor.Stop();
  EXPECT_EQ(shutdowns, 1);

  // Restart with new callbacks. The two earlier shutdown lines are history under the new baseline,
  // so only resume arrives.
  monitor.Start(FRecorder.Callbacks());
  AppendEvents("{\"power\": \"resume\"}\n");
  ASSERT_TRUE(FRecorder.WaitFor(1));
  monitor.Stop();
  EXPECT_EQ(FRecorder.Take(), Events{kResume});
}

// A session's environment must be an object of string values. A non-string value or a non-object
// environment gives nothing for that name or session, and is reported once per reading of the file
// rather than per query. Names match case-sensitively, and unknown sessions give nullopt.
TEST_F(SimSessionMonitorTest, SessionEnvironmentComesFromTheSessionFile) {
  WriteSim("sessions.json", R"([
    {"id": 2, "user": "alice", "environment": {"DISPLAY": ":0", "XAUTHORITY": "/home/alice/.Xauthority",
                                                "LANG": 5}},
    {"id": 3, "user": "bob"},
    {"id": 4, "user": "carol", "environment": ["DISPLAY=:1"]}])");
  std::unique_ptr<IPlatform> platform = CreatePlatform("sim", FFolders);
  ITerminalServices& sessions = platform->TerminalServices();
  EXPECT_EQ(sessions.QuerySessionEnvironment(2, "DISPLAY"), ":0");
  EXPECT_EQ(sessions.QuerySessionEnvironment(2, "XAUTHORITY"), "/home/alice/.Xauthority");
  EXPECT_EQ(sessions.QuerySessionEnvironment(2, "display"), std::nullopt) << "names keep their case";
  EXPECT_EQ(sessions.QuerySessionEnvironment(2, "HOME"), std::nullopt);
  EXPECT_EQ(sessions.QuerySessionEnvironment(2, "LANG"), std::nullopt) << "not a text";
  EXPECT_EQ(sessions.QuerySessionEnvironment(3, "DISPLAY"), std::nullopt);
  EXPECT_EQ(sessions.QuerySessionEnvironment(4, "DISPLAY"), std::nullopt);
  EXPECT_EQ(sessions.QuerySessionEnvironment(9, "DISPLAY"), std::nullopt);
  EXPECT_EQ(ProblemCount(), 2u) << "the wrong value and the wrong environment, once for the file";
}

}  // namespace
}  // namespace kestrum::platform

// Session limits through the main service on the simulated station: the
// console's countdown and a remote session's own warn through the messenger,
// start the notifier and log their own session off; a logoff or the service's
// end before the time leaves nothing behind. A minute lasts 200 ms here.
#include "service/host/main_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "tests/support/child_process.h"
#include "tests/support/sim_actions.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::ScopedPlatform;
using testing::SimActions;
using testing::TempRoot;

// Alice at the station's own screen; on a multi-session station Bob from PC-12.
constexpr const char* kConsole = R"({"id": 2, "domain": "LAB", "user": "alice", "state": "active"})";
constexpr const char* kRemote = R"({"id": 3, "domain": "LAB", "user": "bob", "client_host": "PC-12", "state": "active"})";

class MainServiceSessionLimitTest : public ::testing::Test {
 protected:
  void TearDown() override { TMainService::ReleaseInstance(); }

  TMainService& Service(const std::string& AStationType) {
    root.WriteFile("sim/station.json", R"({"computer_name": "LAB-07", "station_type": ")" + AStationType + "\"}");
    const bool multi = AStationType != "regular";
    root.WriteFile("sim/sessions.json", std::string("[") + kConsole + (multi ? std::string(",") + kRemote : "") + "]");
    auto& service = TMainService::Instance();
    service.Seams().StartCommandServer = [] {};
    service.Seams().LocalLinkListens = [] { return false; };  // no StationDesk is started
    service.Seams().SendToServer = [](const std::string&) { return std::pair<std::string, std::string>{"rrOk", ""}; };
    service.Seams().SessionLimitWait = [this](std::chrono::milliseconds ADelay, std::stop_token AStop) {
      std::unique_lock lock(FLock);
      if (FHold) {
        FHeld = true;
        FChanged.notify_all();
        FChanged.wait(lock, AStop, [] { return false; });
        FEndedByStop = true;
        return false;
      }
      lock.unlock();
      return WaitUnlessStopped(ADelay * 200 / 60000, AStop);
    };
    return service;
  }
  // Every countdown waits until it is stopped.
  void Hold() {
    std::lock_guard lock(FLock);
    FHold = true;
    FHeld = false;
    FEndedByStop = false;
  }
  bool WaitHeld() {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, 10s, [this] { return FHeld; });
  }
  bool EndedByStop() {
    std::lock_guard lock(FLock);
    return FEndedByStop;
  }
  // The programs launched, as "program session args...", sorted: the notifier
  // and the messenger start on threads of their own.
  std::vector<std::string> Launches() {
    std::vector<std::string> launches;
    for (const auto& launch : SimActions(root, "launch")) {
      std::string text = launch["program"].get<std::string>();
      text = text.substr(text.rfind('/') + 1) + " " + launch["session"].dump();
      if (text.starts_with("slnotifier")) {
        for (const auto& arg : launch["args"]) text += " " + arg.get<std::string>();
      }
      launches.push_back(text);
    }
    std::sort(launches.begin(), launches.end());
    return launches;
  }
  std::vector<int> Logoffs() {
    std::vector<int> sessions;
    for (const auto& logoff : SimActions(root, "logoff")) sessions.push_back(logoff["session"]);
    return sessions;
  }

  TempRoot root;
  ScopedPlatform platform{root};

 private:
  std::mutex FLock;
  std::condition_variable_any FChanged;
  bool FHold = false;
  bool FHeld = false;
  bool FEndedByStop = false;
};

TEST_F(MainServiceSessionLimitTest, TheConsolesLimitWarnsAndLogsItsSessionOffOnTime) {
  auto& service = Service("regular");
  // Two minutes, warned one minute before the end. The first notifier waits 5 s
  // for the desktop: on this clock the warning's replaces it before it starts.
  service.SessionLimitManager().StartSessionLimitThread(2, 1, "", false);
  ASSERT_TRUE(testing::WaitUntil([&] { return !Logoffs().empty(); }, 10s));
  EXPECT_EQ(Logoffs(), std::vector<int>{2});
  ASSERT_TRUE(testing::WaitUntil([&] { return Launches().size() >= 2; }, 10s));
  EXPECT_EQ(Launches(), (std::vector<std::string>{"slnotifier 2 60", "stationnotice 2"}));
  EXPECT_EQ(service.MessageCache().Count(), 1u);
  EXPECT_TRUE(testing::WaitUntil([&] { return !service.SessionLimitManager().Running(); }, 10s));
}

TEST_F(MainServiceSessionLimitTest, ARemoteSessionsLimitActsOnThatSessionOnly) {
  auto& service = Service("terminal_server");
  service.SessionChanged(5, 3);
  const TUserSessionPtr entry = service.UserSessions()->GetUserSessionBySessionId(3);
  ASSERT_NE(entry, nullptr);
  entry->SessionLimitManager().StartSessionLimitThread(2, 1, entry->Hostname(), true);
  ASSERT_TRUE(testing::WaitUntil([&] { return !Logoffs().empty(); }, 10s));
  EXPECT_EQ(Logoffs(), std::vector<int>{3});
  ASSERT_TRUE(testing::WaitUntil([&] { return Launches().size() >= 2; }, 10s));
  EXPECT_EQ(Launches(), (std::vector<std::string>{"slnotifier 3 60", "stationnotice 3"}));
  EXPECT_FALSE(service.SessionLimitManager().Running());
}

TEST_F(MainServiceSessionLimitTest, ALogoffBeforeTheEndLeavesNothingBehind) {
  struct Case {
    const char* stationType;
    std::uint32_t session;
    std::uint32_t other;
  };
  for (const Case& c : {Case{"regular", 2, 7}, Case{"terminal_server", 3, 2}}) {
    SCOPED_TRACE(c.stationType);
    auto& service = Service(c.stationType);
    service.SessionChanged(5, c.session);
    Hold();
    TSessionLimitManager& manager = service.UserSessions() != nullptr
                                        ? service.UserSessions()->GetUserSessionBySessionId(c.session)->SessionLimitManager()
                                        : service.SessionLimitManager();
    manager.StartSessionLimitThread(2, 1, "", false);
    ASSERT_TRUE(WaitHeld());
    // Another session's logoff leaves it alone; its own ends it at once.
    service.SessionChanged(6, c.other);
    EXPECT_TRUE(manager.Running());
    service.SessionChanged(6, c.session);
    EXPECT_FALSE(manager.Running());
    EXPECT_TRUE(EndedByStop());
    EXPECT_TRUE(Logoffs().empty());
    TMainService::ReleaseInstance();
  }
}

TEST_F(MainServiceSessionLimitTest, TheServicesEndStopsEveryCountdown) {
  auto& service = Service("terminal_server");
  service.SessionChanged(5, 3);
  Hold();
  service.UserSessions()->GetUserSessionBySessionId(3)->SessionLimitManager().StartSessionLimitThread(2, 1, "PC-12",
                                                                                                     false);
  ASSERT_TRUE(WaitHeld());
  service.Start();
  service.Stop();
  EXPECT_TRUE(EndedByStop());
  EXPECT_TRUE(Logoffs().empty());
}

}  // namespace
}  // namespace kestrum

// The main service and the UI modules: StationDesks of an earlier service
// process end at start, a logon starts one with a key of its own, and each
// locker's lock reaches the UI module of its own session.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/local_link.h"
#include "platform/folders.h"
#include "service/host/main_service.h"
#include "tests/support/fake_desk.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_actions.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using testing::FakeDesk;
using testing::ScopedPlatform;
using testing::TempRoot;
using testing::TLogCapture;


// Each test writes its own station and session list, and TearDown releases the singleton between
// tests.
class MainServiceUIModuleTest : public ::testing::Test {
 protected:
  void TearDown() override { TMainService::ReleaseInstance(); }

  // Stubs the command server and the server answer but leaves the local link real, since the UI
  // module tests need its port.
  TMainService& Service(const std::string& AStationType, const std::string& ASessions) {
    root.WriteFile("sim/station.json", R"({"computer_name": "LAB-07", "station_type": ")" + AStationType + "\"}");
    root.WriteFile("sim/sessions.json", ASessions);
    auto& service = TMainService::Instance();
    service.Seams().StartCommandServer = [] {};
    service.Seams().SendToServer = [](const std::string&) { return std::pair<std::string, std::string>{"rrOk", ""}; };
    return service;
  }

  std::vector<nlohmann::json> Actions(const std::string& AKind) const { return testing::SimActions(root, AKind); }

  TempRoot root;
  ScopedPlatform platform{root};
  // The full path of the StationDesk program. Launch checks compare against it, and the kill test
  // uses it to choose which processes to end.
  const std::string desk = platform::Folders::ProgramFolder() + "stationdesk";
};

// True when any command is a set_lock_status whose lock_status child is exactly AStatus.
bool HasLock(const std::vector<std::string>& ACommands, const char* AStatus) {
  const std::string child = std::string("<lock_status>") + AStatus + "</lock_status>";
  for (const auto& command : ACommands) {
    if (command.find("set_lock_status") != std::string::npos && command.find(child) != std::string::npos) return true;
  }
  return false;
}

// Only 701 and 704 run at exactly the program's path. 702 runs from another folder and 703 from a
// path with ".old" appended, so the match is on the whole path, whatever the session or user.
TEST_F(MainServiceUIModuleTest, StartEndsTheStationDesksOfAnEarlierServiceProcess) {
  nlohmann::json processes = nlohmann::json::array();
  processes.push_back({{"pid", 701}, {"start", 1}, {"session", 2}, {"user", "alice"}, {"path", desk}});
  processes.push_back({{"pid", 702}, {"start", 2}, {"session", 2}, {"user", "alice"}, {"path", "/usr/bin/stationdesk"}});
  processes.push_back({{"pid", 703}, {"start", 3}, {"session", 3}, {"user", "bob"}, {"path", desk + ".old"}});
  processes.push_back({{"pid", 704}, {"start", 4}, {"session", 3}, {"user", "bob"}, {"path", desk}});
  root.WriteFile("sim/processes.json", processes.dump());
  Service("regular", "[]").Start();
  std::vector<int> killed;
  for (const auto& action : Actions("kill")) killed.push_back(action["pid"]);
  EXPECT_EQ(killed, (std::vector<int>{701, 704}));
}

TEST_F(MainServiceUIModuleTest, ALogonStartsStationDeskAndTheConsoleLockReachesIt) {
  auto& service = Service("regular", R"([{"id": 2, "domain": "LAB", "user": "alice", "state": "active"}])");
  service.Start();
  // The sim runs no StationDesk here, so the monitor may start it again: every
  // start is for the logged-on session, which calls the service on the local
  // link, not on the command port.
  const auto launches = Actions("launch");
  ASSERT_FALSE(launches.empty());
  // The port StationDesk is told to call must be the local link's, which is nonzero and different
  // from the listener port.
  const int localLink = service.LocalLink().Port();
  ASSERT_GT(localLink, 0);
  EXPECT_NE(localLink, service.Settings().ListenerPort());
  for (const auto& launch : launches) {
    EXPECT_EQ(launch["program"], desk);
    EXPECT_EQ(launch["session"], 2);
    // Each launch passes the local link port followed by the session id, here {"<port>", "2"}.
    EXPECT_EQ(launch["args"], (nlohmann::json{std::to_string(localLink), "2"}));
  }
  auto& connector = service.UIModuleConnector();
  EXPECT_TRUE(connector.InteractiveUserPresent());

  // The fake desk is built with the key the connector issued for session 2. Recording its port is
  // what lets the lock push reach it.
  FakeDesk desk2(*connector.SessionKey(2));
  ASSERT_TRUE(connector.RecordUIModulePort(2, desk2.Port()));
  service.Locker().SetLocked(lsLocked);
  EXPECT_TRUE(HasLock(desk2.Commands(), "lsLocked"));

  // The logoff of session 2 leaves no interactive user present.
  service.SessionChanged(6, 2);
  EXPECT_FALSE(connector.InteractiveUserPresent());
  // Created just before Stop, so the line it finds comes from stopping the UI module.
  TLogCapture log;
  service.Stop();
  EXPECT_TRUE(log.AnyStartsWith("StopUI time - "));
}

TEST_F(MainServiceUIModuleTest, EachSessionsLockerTellsTheUIModuleOfThatSession) {
  // Two sessions without a client host: by host name both would be the first.
  auto& service = Service("terminal_server", R"([
      {"id": 2, "domain": "LAB", "user": "alice", "state": "active"},
      {"id": 3, "domain": "LAB", "user": "carol", "state": "active"}])");
  service.Start();
  auto& connector = service.UIModuleConnector();
  // Each fake desk holds its own session's key, and each port is recorded under its session id,
  // not under a host name.
  FakeDesk alice(*connector.SessionKey(2));
  FakeDesk carol(*connector.SessionKey(3));
  ASSERT_TRUE(connector.RecordUIModulePort(2, alice.Port()));
  ASSERT_TRUE(connector.RecordUIModulePort(3, carol.Port()));

  // The lock of session 3 reaches only carol's desk, and the lock of session 2 then reaches only
  // alice's.
  service.UserSessions()->GetUserSessionBySessionId(3)->Locker().SetLocked(lsHalflocked);
  EXPECT_TRUE(HasLock(carol.Commands(), "lsHalflocked"));
  EXPECT_FALSE(HasLock(alice.Commands(), "lsHalflocked"));

  service.UserSessions()->GetUserSessionBySessionId(2)->Locker().SetLocked(lsLocked);
  EXPECT_TRUE(HasLock(alice.Commands(), "lsLocked"));
  EXPECT_FALSE(HasLock(carol.Commands(), "lsLocked"));
}

}  // namespace
}  // namespace kestrum

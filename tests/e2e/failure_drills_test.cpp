// The failures a lab meets, drilled through the real executables on the
// simulated station: the lab server killed and started again, the service
// killed while the station is locked and started again, the station started
// again while locked (its sessions gone), and a session fought from the
// keyboard beside another whose lock screen is lost at the same moment, and the
// disk full while the settings are written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/lab_fixture.h"
#include "tests/support/sim_actions.h"

namespace kestrum {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::LabServer;
using testing::Station;
using testing::TempRoot;
using testing::WaitUntil;

constexpr const char* kPassword = "lab secret";
constexpr const char* kLogs = "var/lib/Kestrum Inc/Kestrum Guard/Logs/";
// A StationDesk's answer to its status request, and the lock pushed to it.
constexpr const char* kAskedLocked = "<lock_status>2</lock_status>";
constexpr const char* kAsked = "Init result ";
constexpr const char* kPushedLocked = "UI Web-server set lock status result lsLocked";

int Count(const std::string& AText, const std::string& APart) {
  int count = 0;
  for (auto at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1)) ++count;
  return count;
}

void WriteSessions(const TempRoot& root, const json& sessions) {
  root.WriteFile("sim/sessions.json.tmp", sessions.dump());
  std::filesystem::rename(root / "sim/sessions.json.tmp", root / "sim/sessions.json");
}

json Session(int id, const std::string& user, const std::string& clientHost = "") {
  json session = {{"id", id}, {"domain", "LAB"}, {"user", user}, {"state", "active"}};
  if (!clientHost.empty()) session["client_host"] = clientHost;
  return session;
}

bool IsStatePacket(const json& line) {
  return line.value("kind", "") == "state" && line.value("request", "").find("<name>i_am_alive</name>") != std::string::npos;
}

// The StationDesk of that session in this machine root (its second argument),
// 0 when none runs.
int DeskOf(const TempRoot& root, int session) {
  for (const int pid : testing::StationDeskPids(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    if (args.size() >= 3 && args[2] == std::to_string(session)) return pid;
  }
  return 0;
}

// The console-switch requests the simulated station got, "lock" and "release".
std::vector<std::string> SwitchRequests(const TempRoot& root) {
  std::vector<std::string> requests;
  for (const auto& action : testing::SimActions(root, "console_switch")) {
    requests.push_back(action.value("locked", false) ? "lock" : "release");
  }
  return requests;
}

int Logoffs(const TempRoot& root, int session) {
  int count = 0;
  for (const auto& action : testing::SimActions(root, "logoff")) count += action.value("session", 0) == session;
  return count;
}

TEST(FailureDrills, TheLabServerKilledAndStartedAgainGetsTheOutagesEventsOnce) {
  TempRoot root;
  LabServer lab(root, kPassword, testing::LockScenario("unlocked"));
  Station station(root, lab.GuardContextUrl(), kPassword);
  ASSERT_TRUE(lab.WaitFor(IsStatePacket, seconds(15))) << station.Log();
  ASSERT_EQ(lab.Lines("register").size(), 1u);

  lab.Stop();
  // A user logs on while the server is away: the station's exchange fails.
  const int failuresBefore = Count(station.Log(), "Server connection error - ");
  WriteSessions(root, json::array({Session(2, "alice")}));
  ASSERT_TRUE(station.WaitForLog("Logon:  FQN=LAB\\alice", seconds(15))) << station.Log();
  ASSERT_TRUE(WaitUntil([&] { return Count(station.Log(), "Server connection error - ") > failuresBefore; },
                        seconds(30)))
      << station.Log();

  lab.Restart();
  ASSERT_TRUE(lab.WaitFor([](const json& l) { return l.value("kind", "") == "register"; }, seconds(60)))
      << station.Log();
  const auto isLogon = [](const json& l) {
    const std::string request = l.value("request", "");
    return IsStatePacket(l) && request.find("state=\"logon\"") != std::string::npos &&
           request.find("<user_name>alice</user_name>") != std::string::npos;
  };
  ASSERT_TRUE(lab.WaitFor(isLogon, seconds(30))) << station.Log();
  // The next event goes in a later packet: by then a second copy would be there.
  WriteSessions(root, json::array());
  const auto isLogoff = [](const json& l) {
    return IsStatePacket(l) && l.value("request", "").find("state=\"logoff\"") != std::string::npos;
  };
  ASSERT_TRUE(lab.WaitFor(isLogoff, seconds(30))) << station.Log();
  int logons = 0;
  int logoffs = 0;
  for (const json& line : lab.Log()) {
    logons += isLogon(line);
    logoffs += isLogoff(line);
  }
  EXPECT_EQ(logons, 1) << station.Log();
  EXPECT_EQ(logoffs, 1) << station.Log();
}

// The station locked by the server, with alice at its screen and her StationDesk
// holding the lock, the console switch locked. Then the service is killed, the
// server is away meanwhile (so that nothing but the station itself can close
// the screen), and the service starts again.
class LockedRestartDrill : public ::testing::Test {
 protected:
  void SetUp() override {
    FLab = std::make_unique<LabServer>(FRoot, kPassword, testing::LockScenario("locked"));
    WriteSessions(FRoot, json::array({Session(2, "alice")}));
    FStation = std::make_unique<Station>(FRoot, FLab->GuardContextUrl(), kPassword);
    ASSERT_TRUE(WaitUntil([&] { return DeskOf(FRoot, 2) > 0 && Count(DeskLog(), kPushedLocked) + Count(DeskLog(), kAskedLocked) > 0; },
                          seconds(60)))
        << FStation->Log() << DeskLog();
    ASSERT_TRUE(WaitUntil([&] { return SwitchRequests(FRoot) == std::vector<std::string>{"lock"}; }, seconds(20)))
        << FStation->Log();
  }

  void KillService() {
    FStation->Process().Signal(SIGKILL);
    ASSERT_TRUE(FStation->Process().Wait(seconds(10)).has_value());
    FStation.reset();
    FLab->Stop();
    // What StationDesks log from here on is in a file of its own (a service
    // that starts one for a new user begins the file anew).
    std::filesystem::rename(FRoot / (std::string(kLogs) + "stationdesk.log"), FRoot / (std::string(kLogs) + "stationdesk.before.log"));
    FSwitchFrom = SwitchRequests(FRoot).size();
  }

  void StartService() {
    FStation = std::make_unique<Station>(FRoot, FLab->GuardContextUrl(), kPassword);
    ASSERT_TRUE(FStation->WaitForLog("All launching has finished", seconds(20))) << FStation->Log();
  }

  std::string DeskLog() const { return FRoot.ReadFile(std::string(kLogs) + "stationdesk.log"); }
  // What StationDesks got since the kill: each status answer, each push.
  std::string DeskLogSinceKill() const { return DeskLog(); }
  std::vector<std::string> SwitchSinceKill() const {
    const auto requests = SwitchRequests(FRoot);
    return {requests.begin() + static_cast<std::ptrdiff_t>(FSwitchFrom), requests.end()};
  }

  // No StationDesk was ever told "unlocked" or "halflocked" since the kill, by
  // its status answer or by a push.
  void ExpectNoOpenMoment() const {
    const std::string log = DeskLogSinceKill();
    EXPECT_EQ(Count(log, kAsked), Count(log, kAskedLocked)) << log;
    EXPECT_EQ(log.find("set lock status result lsUnlocked"), std::string::npos) << log;
    EXPECT_EQ(log.find("set lock status result lsHalflocked"), std::string::npos) << log;
  }

  TempRoot FRoot;
  std::unique_ptr<LabServer> FLab;
  std::unique_ptr<Station> FStation;
  std::size_t FSwitchFrom = 0;
};

TEST_F(LockedRestartDrill, TheServiceKilledWhileLockedComesBackLockedWithoutAnOpenMoment) {
  const int oldDesk = DeskOf(FRoot, 2);
  ASSERT_NO_FATAL_FAILURE(KillService());
  ASSERT_NO_FATAL_FAILURE(StartService());
  // Its new StationDesk asked and was told locked, with the server still away.
  ASSERT_TRUE(WaitUntil([&] {
    const int desk = DeskOf(FRoot, 2);
    return desk > 0 && desk != oldDesk && DeskLogSinceKill().find(kAsked) != std::string::npos;
  }, seconds(60))) << FStation->Log() << DeskLogSinceKill();
  ExpectNoOpenMoment();
  // The switch the killed service left locked was never released.
  EXPECT_EQ(SwitchSinceKill(), std::vector<std::string>{"lock"}) << FStation->Log();

  // The server's return changes nothing until it unlocks; then all of it opens.
  FLab->Restart();
  // The station tries again after its back-off of up to 30 s, then registers and sends its state.
  ASSERT_TRUE(FLab->WaitFor(IsStatePacket, seconds(75))) << FStation->Log();
  ExpectNoOpenMoment();
  FLab->SetScenario(testing::LockScenario("unlocked"));
  EXPECT_TRUE(WaitUntil([&] { return DeskLogSinceKill().find("set lock status result lsUnlocked") != std::string::npos; },
                        seconds(60)))
      << FStation->Log() << DeskLogSinceKill();
  EXPECT_TRUE(WaitUntil([&] { return SwitchSinceKill() == std::vector<std::string>{"lock", "release"}; }, seconds(20)))
      << FStation->Log();
}

TEST_F(LockedRestartDrill, AStationStartedAgainWhileLockedMeetsItsNextUserLocked) {
  ASSERT_NO_FATAL_FAILURE(KillService());
  // The machine goes down: every process and session with it.
  for (const int desk : testing::StationDeskPids(FRoot)) ::kill(desk, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return testing::StationDeskPids(FRoot).empty(); }, seconds(10)));
  WriteSessions(FRoot, json::array());
  ASSERT_NO_FATAL_FAILURE(StartService());
  // Nobody at the screen: nothing to hold the consoles for.
  EXPECT_TRUE(WaitUntil([&] { return SwitchSinceKill() == std::vector<std::string>{"release"}; }, seconds(10)))
      << FStation->Log();

  // A new session, a new user: locked from the first, consoles with it.
  WriteSessions(FRoot, json::array({Session(4, "bob")}));
  ASSERT_TRUE(WaitUntil([&] { return DeskOf(FRoot, 4) > 0 && DeskLogSinceKill().find(kAsked) != std::string::npos; },
                        seconds(60)))
      << FStation->Log() << DeskLogSinceKill();
  ExpectNoOpenMoment();
  EXPECT_TRUE(WaitUntil([&] { return SwitchSinceKill() == std::vector<std::string>{"release", "lock"}; }, seconds(20)))
      << FStation->Log();
}

// Two users of a terminal server, both locked. One fights the lock screen until
// the service answers (the message on the lock screen, then the logoff); the
// other's lock screen is lost at the same moment and must be back at once, not
// after that answer.
TEST(FailureDrills, ATamperAnswerInOneSessionDoesNotHoldUpTheOthersLockScreen) {
  TempRoot root;
  json scenario = testing::LockScenario("locked");
  scenario["lock_states"] = json::array({json{{"hostname", "pc9"}, {"lock_status", "locked"}},
                                         json{{"hostname", "pc10"}, {"lock_status", "locked"}}});
  LabServer lab(root, kPassword, scenario);
  WriteSessions(root, json::array({Session(5, "bob", "pc9"), Session(6, "carol", "pc10")}));
  Station station(root, lab.GuardContextUrl(), kPassword, R"({"computer_name": "LAB-07", "station_type": "terminal_server"})");
  const auto deskLog = [&](int session) {
    return root.ReadFile(std::string(kLogs) + "stationdesk." + std::to_string(session) + ".log");
  };
  const auto locks = [&](int session) {
    const std::string log = deskLog(session);
    return Count(log, kPushedLocked) + Count(log, kAskedLocked);
  };
  // A StationDesk of the session other than that one runs and has taken the lock since.
  const auto lockedAgain = [&](int session, int oldDesk, int locksBefore) {
    const int desk = DeskOf(root, session);
    return desk > 0 && desk != oldDesk && locks(session) > locksBefore;
  };
  for (const int session : {5, 6}) {
    ASSERT_TRUE(WaitUntil([&] { return lockedAgain(session, 0, 0); }, seconds(60)))
        << session << "\n" << station.Log() << deskLog(session);
  }

  // Three losses in bob's session are borne.
  for (int kill = 1; kill <= 3; ++kill) {
    const int desk = DeskOf(root, 5);
    const int before = locks(5);
    ASSERT_EQ(::kill(desk, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return lockedAgain(5, desk, before); }, seconds(30)))
        << "kill " << kill << "\n" << station.Log();
  }
  // The fourth is answered; carol's lock screen goes at the same moment.
  const int bobs = DeskOf(root, 5);
  const int carols = DeskOf(root, 6);
  const int carolsLocks = locks(6);
  ASSERT_EQ(::kill(bobs, SIGKILL), 0);
  ASSERT_EQ(::kill(carols, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return lockedAgain(6, carols, carolsLocks); }, seconds(30))) << station.Log();
  // Carol's is back while bob's answer is still under way: his logoff comes
  // only after the message has shown for its 10 s.
  EXPECT_EQ(Logoffs(root, 5), 0) << station.Log();
  EXPECT_TRUE(WaitUntil([&] { return Logoffs(root, 5) == 1; }, seconds(60))) << station.Log();
  EXPECT_TRUE(station.WaitForLog("the lock of session 5 was lost more than 3 times", seconds(5))) << station.Log();
  EXPECT_EQ(station.Log().find("the lock of session 6 was lost more than"), std::string::npos);
  EXPECT_EQ(Logoffs(root, 6), 0);
}

// This process in a mount namespace of its own (once): mounts made here are
// seen by it and its children only. Empty when it is, else why not.
std::string EnterMountNamespace() {
  static const std::string why = [] () -> std::string {
    if (::geteuid() != 0) return "needs root for a mount namespace of its own";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("the mounts cannot be made private: ") + std::strerror(errno);
    }
    return {};
  }();
  return why;
}

// A tmpfs of that size over a folder, for the test's lifetime.
class TSmallDisk {
 public:
  TSmallDisk(std::string AFolder, const std::string& ASize) : FFolder(std::move(AFolder)) {
    std::filesystem::create_directories(FFolder);
    const std::string options = "size=" + ASize + ",mode=0755";
    if (::mount("tmpfs", FFolder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      throw std::runtime_error("cannot mount a tmpfs over " + FFolder + ": " + std::strerror(errno));
    }
  }
  ~TSmallDisk() { ::umount2(FFolder.c_str(), MNT_DETACH); }
  TSmallDisk(const TSmallDisk&) = delete;
  TSmallDisk& operator=(const TSmallDisk&) = delete;

  // Writes a file of that name until the disk is full.
  void Fill(const std::string& AName) const {
    const int fd = ::open((FFolder + "/" + AName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }

 private:
  std::string FFolder;
};

json RoomScenario(const std::string& room) {
  json scenario = testing::LockScenario("unlocked");
  scenario["settings"]["room_name"] = room;
  return scenario;
}

TEST(FailureDrills, TheDiskFullWhileTheSettingsAreWrittenLeavesTheOldFile) {
  if (const std::string why = EnterMountNamespace(); !why.empty()) GTEST_SKIP() << why;
  TempRoot root;
  const std::string data = root / "var/lib/Kestrum Inc/Kestrum Guard";
  const std::string settingsFile = data + "/guard.ini";
  TSmallDisk disk(data, "1m");
  // The logs stay writable: the drill reads them.
  TSmallDisk logs(data + "/Logs", "32m");
  LabServer lab(root, kPassword, RoomScenario("Room 2"));
  auto station = std::make_unique<Station>(root, lab.GuardContextUrl(), kPassword);
  const std::string first = root.ReadFile("var/lib/Kestrum Inc/Kestrum Guard/guard.ini");
  ASSERT_FALSE(first.empty());
  // The server's settings are written over the first file.
  ASSERT_TRUE(WaitUntil([&] { return root.ReadFile("var/lib/Kestrum Inc/Kestrum Guard/guard.ini") != first; },
                        seconds(30)))
      << station->Log();
  ASSERT_TRUE(station->WaitForLog("All launching has finished", seconds(20))) << station->Log();
  const std::string kept = root.ReadFile("var/lib/Kestrum Inc/Kestrum Guard/guard.ini");

  ASSERT_NO_FATAL_FAILURE(disk.Fill("filler"));
  lab.SetScenario(RoomScenario("Room 3"));
  ASSERT_TRUE(station->WaitForLog("Error saving settings", seconds(30))) << station->Log();
  EXPECT_EQ(root.ReadFile("var/lib/Kestrum Inc/Kestrum Guard/guard.ini"), kept);
  // Nothing half-written is left beside it.
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("sts")) << entry.path();
  }

  // Room again: the next settings are written whole.
  std::filesystem::remove(data + "/filler");
  lab.SetScenario(RoomScenario("Room 4"));
  ASSERT_TRUE(WaitUntil([&] {
    const std::string now = root.ReadFile("var/lib/Kestrum Inc/Kestrum Guard/guard.ini");
    return !now.empty() && now != kept;
  }, seconds(30))) << station->Log();

  // And what is on disk serves the next start.
  ASSERT_TRUE(station->Stop().has_value());
  station = std::make_unique<Station>(root, lab.GuardContextUrl(), kPassword);
  ASSERT_TRUE(station->WaitForLog("All launching has finished", seconds(20))) << station->Log();
  EXPECT_TRUE(lab.WaitFor(IsStatePacket, seconds(20)));
  EXPECT_EQ(station->Log().find("Can not load settings from the disk"), std::string::npos) << station->Log();
}

}  // namespace
}  // namespace kestrum

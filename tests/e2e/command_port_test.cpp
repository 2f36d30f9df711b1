// The station service's command port against what the network may send it.
// Another program may hold the port at start: the service says so once and
// keeps trying, while StationDesk reaches the service on the local link all
// along. Slow connections, a burst of large bodies and long link documents do
// not cost the station its StationDesk, its memory, or a command.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/lab_fixture.h"
#include "tests/support/port_holder.h"
#include "tests/support/raw_http.h"
#include "tests/support/sim_actions.h"

namespace kestrum {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::AnswerStatus;
using testing::LabServer;
using testing::PortHolder;
using testing::RawConnection;
using testing::Station;
using testing::TempRoot;
using testing::WaitUntil;

constexpr const char* kPassword = "lab secret";
constexpr const char* kAlice = R"([{"id": 2, "domain": "LAB", "user": "alice", "state": "active"}])";
constexpr const char* kDeskLog = "var/lib/Kestrum Inc/Kestrum Guard/Logs/stationdesk.log";
constexpr const char* kStatusRequest = "Process UI Request: get status";

std::size_t Occurrences(const std::string& AText, const std::string& APart) {
  std::size_t count = 0;
  for (auto at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1)) ++count;
  return count;
}

// The events of the (simulated) system event log that name the port.
std::vector<json> PortEvents(const TempRoot& ARoot, int APort) {
  std::vector<json> events;
  std::istringstream in(ARoot.ReadFile("sim/eventlog.jsonl"));
  for (std::string line; std::getline(in, line);) {
    const json event = json::parse(line, nullptr, false);
    if (event.is_object() &&
        event.value("text", "").find("cannot listen on port " + std::to_string(APort)) != std::string::npos) {
      events.push_back(event);
    }
  }
  return events;
}

// A value of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
long MemoryKiB(int APid, const std::string& AName) {
  std::ifstream in("/proc/" + std::to_string(APid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(AName + ":")) return std::stol(line.substr(AName.size() + 1));
  }
  return -1;
}

TEST(CommandPort, HeldAtStartIsReportedOnceWhileStationDeskReachesTheServiceAllAlong) {
  TempRoot root;
  LabServer lab(root, kPassword, json{{"version", "2.5"}, {"lock_status", "unlocked"}});
  PortHolder holder;
  ASSERT_GT(holder.Port(), 0);
  const int port = holder.Port();
  testing::WriteStationSettings(root, lab.GuardContextUrl(), kPassword, port);
  // Somebody is logged on when the service starts.
  root.WriteFile("sim/sessions.json", kAlice);
  Station station(root, lab.GuardContextUrl(), kPassword);
  ASSERT_TRUE(station.WaitForLog("All launching has finished", seconds(15))) << station.Log();
  EXPECT_EQ(Occurrences(station.Log(), "Error launching the web-server"), 1u) << station.Log();
  const auto events = PortEvents(root, port);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0]["text"].get<std::string>().find("keeps trying"), std::string::npos) << events[0];

  // StationDesk needs only the local link.
  ASSERT_TRUE(station.WaitForLog(kStatusRequest, seconds(20))) << station.Log();
  const auto launches = testing::SimActions(root, "launch");
  ASSERT_EQ(launches.size(), 1u) << station.Log();
  EXPECT_EQ(launches[0]["session"], 2);
  EXPECT_EQ(launches[0]["args"], (json{std::to_string(station.LocalLinkPort()), "2"}));

  holder.Release();
  // The pauses double from a second: a few attempts have passed by now.
  ASSERT_TRUE(station.WaitForLog("The web-server listens on port " + std::to_string(port) + " at last", seconds(60)))
      << station.Log();
  EXPECT_EQ(PortEvents(root, port).size(), 1u);
  EXPECT_EQ(Occurrences(station.Log(), "Error launching the web-server"), 1u);
  EXPECT_EQ(testing::SimActions(root, "launch").size(), 1u);
}

// Connections from one peer that send their header a byte every 3 s, each
// opened again as soon as the service ends it.
class SlowPeer {
 public:
  SlowPeer(int APort, int ACount) : FPort(APort) {
    for (int i = 0; i < ACount; ++i) FConnections.push_back(std::make_unique<RawConnection>(FPort));
    FThread = std::thread([this] { Run(); });
  }
  ~SlowPeer() {
    {
      std::lock_guard lock(FLock);
      FStop = true;
    }
    FWake.notify_all();
    FThread.join();
  }
  // Connections the service answered 503 before their header was whole.
  int Refused() const { return FRefused.load(); }
  // Connections the service ended without an answer: their deadline passed.
  int CutOff() const { return FCutOff.load(); }

 private:
  void Run() {
    static constexpr std::string_view kHead = "GET / HTTP/1.1\r\nHost: station\r\nX-Slow: ";
    std::vector<std::size_t> sent(FConnections.size(), 0);
    std::unique_lock lock(FLock);
    while (!FStop) {
      for (std::size_t i = 0; i < FConnections.size(); ++i) {
        auto& connection = FConnections[i];
        if (connection->ClosedWithin(milliseconds(0))) {
          (AnswerStatus(connection->ReadUntilClosed(milliseconds(0))) == 503 ? FRefused : FCutOff)++;
          connection = std::make_unique<RawConnection>(FPort);
          sent[i] = 0;
        }
        const char byte = sent[i] < kHead.size() ? kHead[sent[i]] : 'x';
        connection->Send(std::string_view(&byte, 1));
        ++sent[i];
      }
      FWake.wait_for(lock, seconds(3), [this] { return FStop; });
    }
  }

  const int FPort;
  std::vector<std::unique_ptr<RawConnection>> FConnections;
  std::atomic<int> FRefused{0};
  std::atomic<int> FCutOff{0};
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStop = false;
  std::thread FThread;
};

// A station with alice logged on and her StationDesk running.
class CommandPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.WriteFile("sim/sessions.json", kAlice);
    testing::WriteStationSettings(root, lab.GuardContextUrl(), kPassword, commandPort);
    station = std::make_unique<Station>(root, lab.GuardContextUrl(), kPassword);
    ASSERT_TRUE(station->WaitForLog(kStatusRequest, seconds(30))) << station->Log();
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(DeskLog(), "Init result ") == 1; }, seconds(20))) << DeskLog();
  }

  std::string DeskLog() const { return root.ReadFile(kDeskLog); }

  TempRoot root;
  LabServer lab{root, kPassword, testing::LockScenario("unlocked")};
  const int commandPort = testing::FreeLocalPort();
  std::unique_ptr<Station> station;
};

TEST_F(CommandPortTest, SlowConnectionsLeaveAKilledStationDeskItsWayBack) {
  // Seventy trickling connections: more than the command port has threads.
  SlowPeer attacker(commandPort, 70);
  // It holds a few of them; the rest are answered at once.
  ASSERT_TRUE(WaitUntil([&] { return attacker.Refused() >= 66; }, seconds(30))) << attacker.Refused();

  const auto desks = testing::StationDeskPids(root);
  ASSERT_EQ(desks.size(), 1u);
  ASSERT_EQ(::kill(desks[0], SIGKILL), 0);
  // The monitor starts it again; it gets its state from the service.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto now = testing::StationDeskPids(root);
        return now.size() == 1 && now[0] != desks[0];
      },
      seconds(30)))
      << station->Log();
  EXPECT_TRUE(WaitUntil([&] { return Occurrences(DeskLog(), "Init result ") == 2; }, seconds(30))) << DeskLog();
  EXPECT_GE(Occurrences(station->Log(), kStatusRequest), 2u);

  // The ones it held are ended at their deadline, however their bytes trickle in.
  EXPECT_TRUE(WaitUntil([&] { return attacker.CutOff() >= 4; }, seconds(90))) << attacker.CutOff();
}

// Sixty peers post a body of that size each, without credentials, at once:
// how many were refused from their header, and how many answered in full.
struct TBurst {
  int RefusedEarly = 0;
  int Answered = 0;
};
TBurst Burst(int APort, std::size_t ALength) {
  const std::string body(ALength, 'x');
  std::atomic<int> refusedEarly{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> peers;
  for (int i = 0; i < 60; ++i) {
    peers.emplace_back([&, i] {
      RawConnection connection(APort, "127.0.1." + std::to_string(i + 1));
      if (!connection.Connected()) return;
      connection.Send("POST / HTTP/1.1\r\nHost: station\r\nContent-Length: " + std::to_string(ALength) + "\r\n\r\n");
      // Refused from its header: the answer comes before the body is sent.
      if (connection.ClosedWithin(seconds(5))) {
        if (AnswerStatus(connection.ReadUntilClosed(seconds(1))) == 503) ++refusedEarly;
        return;
      }
      connection.Send(body);
      if (AnswerStatus(connection.ReadUntilClosed(seconds(60))) == 200) ++answered;
    });
  }
  for (auto& peer : peers) peer.join();
  return {refusedEarly.load(), answered.load()};
}

TEST_F(CommandPortTest, ABurstOfLargeBodiesIsRefusedEarlyAndItsMemoryGivenBack) {
  const int pid = station->Process().Pid();
  const long before = MemoryKiB(pid, "VmRSS");
  ASSERT_GT(before, 0);
  // Bodies of the largest size a server command may have, then of half of it:
  // left to itself, the allocator would keep the second wave in its arenas.
  for (const std::size_t length : {16u * 1024u * 1024u, 8u * 1024u * 1024u}) {
    const TBurst burst = Burst(commandPort, length);
    EXPECT_GE(burst.RefusedEarly, 40) << length;
    EXPECT_GE(burst.Answered, 1) << length;
    EXPECT_EQ(burst.RefusedEarly + burst.Answered, 60) << length;
  }
  // Only a few bodies were held at a time...
  const long peak = MemoryKiB(pid, "VmHWM");
  EXPECT_LT(peak, 256 * 1024) << "peak " << peak << " KiB, " << before << " KiB before";
  // ...and what they took is handed back.
  EXPECT_TRUE(WaitUntil([&] { return MemoryKiB(pid, "VmRSS") < before + 32 * 1024; }, seconds(10)))
      << MemoryKiB(pid, "VmRSS") << " KiB, " << before << " KiB before, peak " << peak << " KiB";
  // The service still answers.
  RawConnection after(commandPort);
  after.Send("GET / HTTP/1.1\r\nHost: station\r\n\r\n");
  EXPECT_EQ(AnswerStatus(after.ReadUntilClosed(seconds(10))), 200);
}

TEST_F(CommandPortTest, ALongSetSettingsReachesStationDeskAndIsApplied) {
  const std::size_t seen = DeskLog().size();
  const std::size_t stationSeen = station->Log().size();
  // A room name of 20 KiB: the command is far over the 8 KiB of a form body.
  json scenario = testing::LockScenario("unlocked");
  scenario["settings"]["room_name"] = std::string(20 * 1024, 'r');
  scenario["settings"]["inactivity_time"] = "45";
  lab.SetScenario(scenario);
  ASSERT_TRUE(WaitUntil(
      [&] { return DeskLog().find("Inactivity time changed", seen) != std::string::npos; }, seconds(30)));
  EXPECT_NE(DeskLog().find("UI Web-server Command: set settings", seen), std::string::npos);
  const std::size_t failed = station->Log().find("Request to UI module failed", stationSeen);
  EXPECT_EQ(failed, std::string::npos) << station->Log().substr(failed, 200);
}

}  // namespace
}  // namespace kestrum

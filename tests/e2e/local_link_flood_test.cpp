// The local link under a flood of silent connections from a student's account:
// the flood costs that account its own connections only. StationDesk reaches
// the service on its account's Unix socket, which no other account can use; a
// StationDesk restarted under the flood gets its answers at once, a lab lock
// arrives as usual, and another account's request on the loopback port is
// answered at once. The simulated station starts the real StationDesk.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tests/support/lab_fixture.h"
#include "tests/support/raw_http.h"
#include "tests/support/silent_flood.h"

namespace kestrum {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::LabServer;
using testing::Station;
using testing::TempRoot;
using testing::WaitUntil;

constexpr const char* kPassword = "lab secret";
constexpr const char* kDeskLog = "var/lib/Kestrum Inc/Kestrum Guard/Logs/stationdesk.log";
constexpr const char* kDeskSocket = "run/kestrum-guard/stationdesk.sock";
constexpr const char* kInitResult = "Init result ";
constexpr const char* kLocked = "UI Web-server set lock status result lsLocked";
constexpr uid_t kNobody = 65534;
constexpr uid_t kStranger = 65533;

int Count(const std::string& AText, const std::string& APart) {
  int count = 0;
  for (auto at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1)) ++count;
  return count;
}

long long MillisecondsSince(std::chrono::steady_clock::time_point AStart) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - AStart).count();
}

// The HTTP status a GET on the Unix socket got as that user; 0 when the
// connection ended without an answer, -errno when it could not connect.
int UnixGetAs(uid_t AUser, const std::string& APath) {
  int report[2];
  if (::pipe(report) != 0) return -1000;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    int status = 0;
    if (::setgroups(0, nullptr) != 0 || ::setgid(AUser) != 0 || ::setuid(AUser) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, APath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      status = -errno;
    } else {
      const char request[] = "GET / HTTP/1.1\r\nHost: station\r\n\r\n";
      [[maybe_unused]] const auto sent = ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
      char answer[64] = {};
      const ssize_t got = ::recv(fd, answer, sizeof answer - 1, MSG_WAITALL);
      if (got > 12 && std::strncmp(answer, "HTTP/1.1 ", 9) == 0) status = std::atoi(answer + 9);
    }
    [[maybe_unused]] const auto written = ::write(report[1], &status, sizeof status);
    ::_exit(0);
  }
  ::close(report[1]);
  int status = -1000;
  if (::read(report[0], &status, sizeof status) != sizeof status) status = -1000;
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  return status;
}

class LocalLinkFloodTest : public ::testing::Test {
 protected:
  // The station with a user logged on in session 2, whose StationDesk has reached the service.
  void Begin(const std::string& AKeyStoreValues = "") {
    ASSERT_EQ(::geteuid(), 0u) << "runs as root: the flood and the strangers are other users";
    // Other accounts must pass the machine root to reach the sockets in it.
    std::filesystem::permissions(FRoot.Path(), std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    FLab = std::make_unique<LabServer>(FRoot, kPassword, testing::LockScenario("unlocked"));
    testing::WriteStationSettings(FRoot, FLab->GuardContextUrl(), kPassword, testing::FreeLocalPort());
    FStation = std::make_unique<Station>(FRoot, FLab->GuardContextUrl(), kPassword, R"({"computer_name": "LAB-07"})",
                                         std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "offscreen"}},
                                         AKeyStoreValues);
    ASSERT_TRUE(FStation->WaitForLog("All launching has finished", seconds(15))) << FStation->Log();
    FRoot.WriteFile("sim/sessions.json.tmp", R"([{"id": 2, "domain": "LAB", "user": "alice", "state": "active"}])");
    std::filesystem::rename(FRoot / "sim/sessions.json.tmp", FRoot / "sim/sessions.json");
    ASSERT_TRUE(WaitUntil([&] { return Desk() > 0 && Count(DeskLog(), kInitResult) == 1; }, seconds(30)))
        << FStation->Log() << DeskLog();
  }

  std::string DeskLog() const { return FRoot.ReadFile(kDeskLog); }
  int Desk() const {
    const auto desks = testing::StationDeskPids(FRoot);
    return desks.size() == 1 ? desks.front() : 0;
  }

  TempRoot FRoot;
  std::unique_ptr<LabServer> FLab;
  std::unique_ptr<Station> FStation;
};

TEST_F(LocalLinkFloodTest, AStationDeskRestartedUnderAFloodGetsItsAnswersAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  // StationDesk's requests go to the Unix socket, not to the port the flood takes.
  EXPECT_NE(DeskLog().find("Service - " + (FRoot / kDeskSocket)), std::string::npos) << DeskLog();
  const int port = FStation->LocalLinkPort();
  ASSERT_GT(port, 0);

  // Far more silent connections than the link has threads.
  constexpr std::size_t kConnections = 600;
  testing::SilentFlood flood(port, kNobody, kConnections);
  ASSERT_TRUE(flood.WaitForRounds(3, seconds(30)));
  const auto stats = flood.Stats();
  std::printf("flood of %zu: %zu held, %zu closed by the service after %zu rounds\n", kConnections, stats.Open,
              stats.Closed, stats.Rounds);
  // All but a few are refused at once, without waiting for a thread.
  EXPECT_GE(stats.Closed, kConnections - 16);

  // Another account on the loopback port is answered at once.
  const auto asked = std::chrono::steady_clock::now();
  testing::RawConnection other(port);
  ASSERT_TRUE(other.Connected());
  other.Send("GET / HTTP/1.1\r\nHost: station\r\n\r\n");
  const std::string answer = other.ReadUntilClosed(seconds(8));
  std::printf("root's request on the flooded port answered in %lld ms\n", MillisecondsSince(asked));
  EXPECT_EQ(testing::AnswerStatus(answer), 200) << answer;

  // StationDesk killed (an xkill): the next one reaches the service at once.
  const int old = Desk();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(old, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const int desk = Desk();
        return desk != 0 && desk != old && Count(DeskLog(), kInitResult) == 2;
      },
      seconds(20)))
      << FStation->Log() << DeskLog();
  std::printf("StationDesk back and answered %lld ms after the kill\n", MillisecondsSince(killed));

  // A lab lock arrives as usual.
  const auto locked = std::chrono::steady_clock::now();
  FLab->SetScenario(testing::LockScenario("locked"));
  EXPECT_TRUE(WaitUntil([&] { return Count(DeskLog(), kLocked) >= 1; }, seconds(60))) << DeskLog();
  std::printf("lab lock shown %lld ms after the lab server ordered it\n", MillisecondsSince(locked));
  // The flood went on all the while, and still holds no more than its account's share.
  EXPECT_TRUE(flood.WaitForRounds(stats.Rounds + 1, seconds(10)));
  EXPECT_LE(flood.Stats().Open, 16u);
}

TEST_F(LocalLinkFloodTest, TheDeskSocketIsItsAccountsAndRefusesEveryOtherAccount) {
  ASSERT_NO_FATAL_FAILURE(Begin("\"StationDeskAccount\"=\"nobody\"\n"));
  const std::string path = FRoot / kDeskSocket;
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_uid, kNobody);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(UnixGetAs(kStranger, path), -EACCES);
  EXPECT_EQ(UnixGetAs(kNobody, path), 200);

  // Past the file's mode, the service itself asks who connected.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const int stranger = UnixGetAs(kStranger, path);
  EXPECT_TRUE(stranger == 503 || stranger == 0) << stranger;
  EXPECT_EQ(UnixGetAs(kNobody, path), 200);
  EXPECT_EQ(UnixGetAs(0, path), 200);
}

}  // namespace
}  // namespace kestrum

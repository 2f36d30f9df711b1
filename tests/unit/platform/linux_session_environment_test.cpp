// A session's environment read from its processes: the parsing of a start-up
// environment, and the look at real child processes (which are in no logind
// session, so the test says which processes belong to the session).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/logind.h"
#include "platform/linux/session_environment.h"
#include "tests/support/child_process.h"
#include "tests/support/dbus_mock.h"
#include "tests/support/temp_root.h"

namespace kestrum::platform {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::ChildProcess;
using testing::kMockInterface;
using testing::TDBusMock;
using testing::TempRoot;
using testing::WaitUntil;

TEST(EnvironmentValueTest, FindsTheVariable) {
  const std::string block = "PATH=/usr/bin\0CLIENTNAME=thin-07\0EMPTY=\0CLIENT=x\0CLIENTNAME=second\0"s;
  struct Case {
    const char* Name;
    std::optional<std::string> Expected;
  };
  const Case cases[] = {
      {"CLIENTNAME", "thin-07"},  // the first entry of a name wins
      {"CLIENT", "x"},            // a name is not a prefix of a longer one
      {"CLIENTNAM", std::nullopt},
      {"EMPTY", ""},
      {"PATH", "/usr/bin"},
      {"MISSING", std::nullopt},
      {"", std::nullopt},
      {"CLIENTNAME=thin-07", std::nullopt},  // no name holds '='
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(EnvironmentValue(block, c.Name), c.Expected);
  }
  // An entry without its NUL was cut off: its value is not whole.
  EXPECT_EQ(EnvironmentValue("A=1\0B=tru"s, "B"), std::nullopt);
  EXPECT_EQ(EnvironmentValue("A=1\0B=tru"s, "A"), "1");
  EXPECT_EQ(EnvironmentValue(""s, "A"), std::nullopt);
}

class SessionEnvironmentTest : public ::testing::Test {
 protected:
  // A child with the given variables laid over this process's environment, once
  // the program runs: posix_spawn returns while exec is still setting up the new
  // program, when /proc shows an empty environment.
  std::unique_ptr<ChildProcess> StartChild(const std::map<std::string, std::string>& variables) {
    auto child = std::make_unique<ChildProcess>("/bin/sleep", std::vector<std::string>{"30"}, variables,
                                                FRoot / ("child" + std::to_string(++FChildren) + ".log"));
    const std::string environment = "/proc/" + std::to_string(child->Pid()) + "/environ";
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::ifstream file(environment);
          return file.get() != std::ifstream::traits_type::eof();
        },
        5s));
    return child;
  }

  // Only the given processes belong to session "c9".
  static TSessionMembership Members(std::vector<pid_t> pids) {
    return [pids](pid_t pid, const std::string& id) {
      return id == "c9" && std::find(pids.begin(), pids.end(), pid) != pids.end();
    };
  }

  TempRoot FRoot;
  int FChildren = 0;
};

TEST_F(SessionEnvironmentTest, ReadsTheSessionsProcesses) {
  const auto without = StartChild({});
  const auto with = StartChild({{"KESTRUM_TEST_CLIENTNAME", "thin-07"}, {"KESTRUM_TEST_EMPTY", ""}});
  const auto members = Members({without->Pid(), with->Pid()});

  // The first process that has the variable answers, whichever pid comes first.
  EXPECT_EQ(FindSessionVariable("c9", getuid(), "KESTRUM_TEST_CLIENTNAME", members), "thin-07");
  EXPECT_EQ(FindSessionVariable("c9", getuid(), "KESTRUM_TEST_EMPTY", members), "");
  EXPECT_EQ(FindSessionVariable("c9", getuid(), "KESTRUM_TEST_MISSING", members), std::nullopt);
  // Another session, or a process outside the session, tells nothing.
  EXPECT_EQ(FindSessionVariable("c8", getuid(), "KESTRUM_TEST_CLIENTNAME", members), std::nullopt);
  EXPECT_EQ(FindSessionVariable("c9", getuid(), "KESTRUM_TEST_CLIENTNAME", Members({without->Pid()})), std::nullopt);
}

TEST_F(SessionEnvironmentTest, OnlyTheSessionUsersProcessesCount) {
  const auto child = StartChild({{"KESTRUM_TEST_CLIENTNAME", "thin-07"}});
  const auto members = Members({child->Pid()});
  ASSERT_EQ(FindSessionVariable("c9", getuid(), "KESTRUM_TEST_CLIENTNAME", members), "thin-07");
  // Counted as a member, yet owned by someone else than the session's user.
  EXPECT_EQ(FindSessionVariable("c9", getuid() + 1, "KESTRUM_TEST_CLIENTNAME", members), std::nullopt);
}

TEST_F(SessionEnvironmentTest, TheLookIsBounded) {
  // The variable sorts after this process's whole environment.
  const auto child = StartChild({{"ZZZ_KESTRUM_TEST_CLIENTNAME", "thin-07"}});
  const auto members = Members({child->Pid()});
  ASSERT_EQ(FindSessionVariable("c9", getuid(), "ZZZ_KESTRUM_TEST_CLIENTNAME", members), "thin-07");
  TEnvironmentScanLimits small;
  small.MaxEnvironmentBytes = 16;
  EXPECT_EQ(FindSessionVariable("c9", getuid(), "ZZZ_KESTRUM_TEST_CLIENTNAME", members, small), std::nullopt);
  TEnvironmentScanLimits none;
  none.MaxProcesses = 0;
  EXPECT_EQ(FindSessionVariable("c9", getuid(), "ZZZ_KESTRUM_TEST_CLIENTNAME", members, none), std::nullopt);
}

class TFakeAccounts : public IAccounts {
 public:
  bool IsAdministrator(std::string_view) override { return false; }
  bool IsProcessOwnerAdministrator(int) override { return false; }
  bool IsCurrentProcessAdministrator() override { return false; }
  std::optional<std::string> AccountId(std::string_view) override { return std::nullopt; }
  std::string AccountDomain(std::string_view) override { return "LAB"; }
};

TEST_F(SessionEnvironmentTest, TerminalServicesAskTheSessionsUser) {
  if (const auto missing = TDBusMock::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  TDBusMock mock("logind");
  // c9 is this user's session, c8 someone else's; the child counts as in both.
  mock.Call("/org/freedesktop/login1", kMockInterface, "AddSession", "ssusb", "c9", "seat0", getuid(), "alice", 1);
  mock.Call("/org/freedesktop/login1", kMockInterface, "AddSession", "ssusb", "c8", "seat0", getuid() + 1, "bob", 1);
  const auto child = StartChild({{"KESTRUM_TEST_CLIENTNAME", "thin-07"}});
  const pid_t pid = child->Pid();
  auto logind = std::make_shared<TLogindBus>(mock.Address());
  TFakeAccounts accounts;
  TLogindTerminalServices sessions(logind, accounts, [pid](pid_t candidate, const std::string&) {
    return candidate == pid;
  });

  const auto listed = sessions.EnumerateSessions();
  ASSERT_EQ(listed.size(), 2u);
  const auto c9 = listed[0].User == "alice" ? listed[0].Id : listed[1].Id;
  const auto c8 = listed[0].User == "alice" ? listed[1].Id : listed[0].Id;
  EXPECT_EQ(sessions.QuerySessionEnvironment(c9, "KESTRUM_TEST_CLIENTNAME"), "thin-07");
  EXPECT_EQ(sessions.QuerySessionEnvironment(c8, "KESTRUM_TEST_CLIENTNAME"), std::nullopt);
  EXPECT_EQ(sessions.QuerySessionEnvironment(c9, "KESTRUM_TEST_MISSING"), std::nullopt);
  // A number never handed out names no session.
  EXPECT_EQ(sessions.QuerySessionEnvironment(TSessionIdMap::kFirstMapped + 40, "KESTRUM_TEST_CLIENTNAME"),
            std::nullopt);
}

}  // namespace
}  // namespace kestrum::platform

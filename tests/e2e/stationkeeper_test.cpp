// The station service as a real process in a temporary machine root.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/support/lab_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using testing::BuiltProgram;
using testing::ChildProcess;
using testing::TempRoot;
using testing::WaitUntil;

// The service's file log under the machine root, which EnableFileLog turns on.
constexpr const char* kLog = "var/lib/Kestrum Inc/Kestrum Guard/Logs/ks.log";

// "linux" makes install write a systemd unit under the root; "sim" runs against the simulated
// station files; Qt is kept offscreen.
std::map<std::string, std::string> Environment(const TempRoot& root, const char* platform) {
  return {{"KESTRUM_ROOT", root.Path()},
          {"KESTRUM_PLATFORM", platform},
          {"QT_QPA_PLATFORM", "offscreen"}};
}

// The file log, and the command server on loopback at a port of the test's own.
void EnableFileLog(const TempRoot& root) {
  // An empty server URL and password, and a free loopback port for the command server, so parallel
  // tests do not collide.
  testing::WriteStationSettings(root, "", "", testing::FreeLocalPort());
  // Written with CRLF line endings, like the .reg files the program reads.
  root.WriteFile("etc/kestrum-guard/registry.reg",
                 "Windows Registry Editor Version 5.00\r\n\r\n"
                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessoline\\KestrumGuard]\r\n"
                 "\"loglevel\"=dword:00000006\r\n"
                 "\"MaxFileLogSize\"=dword:0000000a\r\n"
                 "\"ListenerAddress\"=\"127.0.0.1\"\r\n"
                 "\"ExecGuard\"=\"0\"\r\n");
}

// Positions of the lines in the log, in the order asked; npos for a missing one.
std::vector<std::size_t> Positions(const std::string& log, const std::vector<std::string>& lines) {
  // One entry per line asked for, in the same order; the caller checks that they rise.
  std::vector<std::size_t> at;
  for (const auto& line : lines) at.push_back(log.find(line));
  return at;
}

TEST(StationKeeper, InstallTwiceThenUninstallInATemporaryRoot) {
  TempRoot root;
  const auto env = Environment(root, "linux");
  const std::string unit = "etc/systemd/system/KestrumStationKeeper.service";

  // The first -INSTALL writes the systemd unit; a second install, spelled "/install", must fail
  // with the quoted error and print no success message.
  auto [code, output] = ChildProcess::Run(BuiltProgram("stationkeeper"), {"-INSTALL"}, env, root / "out1.txt");
  EXPECT_EQ(code, 0) << output;
  EXPECT_NE(output.find("Service installed successfully"), std::string::npos) << output;
  ASSERT_TRUE(root.Exists(unit));
  const std::string text = root.ReadFile(unit);
  EXPECT_NE(text.find("Type=notify"), std::string::npos) << text;
  EXPECT_NE(text.find("Restart=on-failure"), std::string::npos) << text;
  EXPECT_NE(text.find("Enables Kestrum server to control the workstation"), std::string::npos) << text;

  std::tie(code, output) = ChildProcess::Run(BuiltProgram("stationkeeper"), {"/install"}, env, root / "out2.txt");
  EXPECT_NE(code, 0);
  EXPECT_NE(output.find("Service \"Kestrum Guard Service\" failed to install with error: \""), std::string::npos)
      << output;
  EXPECT_EQ(output.find("successfully"), std::string::npos) << output;

  // -UNINSTALL with -silent prints nothing and removes the unit; a second uninstall, with nothing
  // left to remove, must report a failure.
  std::tie(code, output) =
      ChildProcess::Run(BuiltProgram("stationkeeper"), {"-UNINSTALL", "-silent"}, env, root / "out3.txt");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(output, "");
  EXPECT_FALSE(root.Exists(unit));

  std::tie(code, output) = ChildProcess::Run(BuiltProgram("stationkeeper"), {"/UNINSTALL"}, env, root / "out4.txt");
  EXPECT_NE(output.find("failed to uninstall with error"), std::string::npos) << output;
}

// Asking for help at a shell prints the switches and starts nothing: no
// service run, no log, no unit. Anything else is no request for help.
TEST(StationKeeper, HelpPrintsTheSwitchesAndStartsNothing) {
  // Six spellings ask for help; "help" with no sign and "-helpme" do not.
  const std::pair<std::string, bool> cases[] = {
      {"--help", true}, {"-help", true}, {"/HELP", true}, {"-h", true}, {"-?", true}, {"/?", true},
      {"help", false},  {"-helpme", false},
  };
  for (const auto& [argument, help] : cases) {
    SCOPED_TRACE(argument);
    TempRoot root;
    // Whatever is not help and not a switch runs the service: -UNINSTALL keeps it short.
    std::vector<std::string> arguments{argument};
    // A non-help argument falls through to a normal run, so -UNINSTALL is added to end it quickly;
    // for these rows only the absence of the usage text is checked.
    if (!help) arguments.push_back("-UNINSTALL");
    const auto [code, output] =
        ChildProcess::Run(BuiltProgram("stationkeeper"), arguments, Environment(root, "sim"), root / "out.txt");
    if (!help) {
      EXPECT_EQ(output.find("Usage: stationkeeper"), std::string::npos) << output;
      continue;
    }
    EXPECT_EQ(code, 0) << output;
    EXPECT_TRUE(output.starts_with("Usage: stationkeeper [switch ...]\n")) << output;
    for (const char* line : {"  -INSTALL ", "  -UNINSTALL ", "  -SILENT ", "  -RELEASECONSOLE ", "StationDesk",
                             "stationnotice", "slnotifier"}) {
      EXPECT_NE(output.find(line), std::string::npos) << line;
    }
    // Help must create neither the data folder nor the sim service list.
    EXPECT_FALSE(root.Exists("var/lib/Kestrum Inc"));
    EXPECT_FALSE(root.Exists("sim/services.json"));
  }
}

TEST(StationKeeper, RunsUntilStopSignalAndLogsStartAndStopInOrder) {
  TempRoot root;
  EnableFileLog(root);
  root.WriteFile("sim/station.json", R"({"computer_name": "LAB-07"})");
  root.WriteFile("sim/sessions.json", "[]");
  // Started with no arguments, the service runs until it gets a signal.
  ChildProcess service(BuiltProgram("stationkeeper"), {}, Environment(root, "sim"), root / "out.txt");
  ASSERT_TRUE(WaitUntil([&] { return root.ReadFile(kLog).find("All launching has finished") != std::string::npos; },
                        std::chrono::seconds(10)))
      << root.ReadFile(kLog) << service.Output();
  // SIGTERM must end the service with exit code 0 within ten seconds.
  service.Signal(SIGTERM);
  const auto code = service.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(code.has_value()) << "did not stop";
  EXPECT_EQ(*code, 0);
  const std::string log = root.ReadFile(kLog);
  // All five lines must exist; each one's position is checked for npos before it is compared with
  // the one before it, so a missing line reports its index.
  const auto at = Positions(log, {"Creating everything", "Starting everything", "All launching has finished",
                                  "I am dying", "I am completely dead"});
  for (std::size_t i = 0; i < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << i << "\n" << log;
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]) << i;
    }
  }
}

TEST(StationKeeper, LogonWrittenIntoTheSimStateReachesLogonHandling) {
  TempRoot root;
  EnableFileLog(root);
  // A terminal-server station, so the logon below carries a client host, which must appear as
  // "Hostname - PC-31".
  root.WriteFile("sim/station.json", R"({"computer_name": "LAB-07", "station_type": "terminal_server"})");
  root.WriteFile("sim/sessions.json", "[]");
  ChildProcess service(BuiltProgram("stationkeeper"), {}, Environment(root, "sim"), root / "out.txt");
  ASSERT_TRUE(WaitUntil([&] { return root.ReadFile(kLog).find("All launching has finished") != std::string::npos; },
                        std::chrono::seconds(10)));
  root.WriteFile("sim/sessions.json.tmp",
                 R"([{"id": 7, "domain": "LAB", "user": "bob", "client_host": "PC-31", "state": "active"}])");
  // The rename swaps the session list in one step, so the service never reads a partial file.
  std::rename((root / "sim/sessions.json.tmp").c_str(), (root / "sim/sessions.json").c_str());
  const auto logonSeen = [&] {
    const std::string log = root.ReadFile(kLog);
    return log.find("Somebody logon. Session Id=7") != std::string::npos &&
           log.find("Hostname - PC-31") != std::string::npos;
  };
  EXPECT_TRUE(WaitUntil(logonSeen, std::chrono::seconds(1))) << root.ReadFile(kLog);
  service.Signal(SIGTERM);
  EXPECT_TRUE(service.Wait(std::chrono::seconds(10)).has_value());
}

TEST(StationKeeper, SystemShutdownSaysGoodbyeAndSkipsTheStopSequence) {
  TempRoot root;
  EnableFileLog(root);
  root.WriteFile("sim/sessions.json", "[]");
  ChildProcess service(BuiltProgram("stationkeeper"), {}, Environment(root, "sim"), root / "out.txt");
  ASSERT_TRUE(WaitUntil([&] { return root.ReadFile(kLog).find("All launching has finished") != std::string::npos; },
                        std::chrono::seconds(10)));
  // A shutdown power event for the simulated station; the test waits for the "No connection
  // password" log line before it sends the stop signal.
  root.WriteFile("sim/events.jsonl", "{\"power\": \"shutdown\"}\n");
  ASSERT_TRUE(WaitUntil([&] { return root.ReadFile(kLog).find("No connection password") != std::string::npos; },
                        std::chrono::seconds(5)))
      << root.ReadFile(kLog);
  service.Signal(SIGTERM);
  const auto code = service.Wait(std::chrono::seconds(5));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(root.ReadFile(kLog).find("I am dying"), std::string::npos) << root.ReadFile(kLog);
}

}  // namespace
}  // namespace kestrum

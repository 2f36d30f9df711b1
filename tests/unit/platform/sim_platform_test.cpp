/*
 * These tests check the "sim" platform, which answers from JSON files in a sim folder under a
 * temporary root and writes what it does back as files there. It records actions and event-log
 * entries as JSON lines, keeps services and their status in files, and reports bad input through
 * the diagnostic sink. Each test creates it with CreatePlatform("sim", Folders(root)). Because
 * tests rewrite files between calls on one instance and see the new values, the files are read
 * again after they change. A second instance over the same root sees the same state.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/platform.h"
#include "tests/support/temp_root.h"

namespace kestrum::platform {
namespace {

using nlohmann::json;

class SimPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every problem the platform reports is kept in FProblems; tests count them.
    SetDiagnosticSink([this](std::string_view text) { FProblems.emplace_back(text); });
  }
  // The sink is cleared, so the lambda does not outlive the fixture whose members it captures.
  void TearDown() override { SetDiagnosticSink({}); }

  // Every line of a JSON-lines file, parsed; a line that does not parse fails the test.
  std::vector<json> Lines(std::string_view file) const {
    std::vector<json> lines;
    std::istringstream in(FRoot.ReadFile(std::string("sim/") + std::string(file)));
    for (std::string line; std::getline(in, line);) {
      // accept is checked first, so a bad line fails with its own text rather than a parse
      // exception, and only good lines are parsed.
      EXPECT_TRUE(json::accept(line)) << line;
      if (json::accept(line)) lines.push_back(json::parse(line));
    }
    return lines;
  }

  // FRoot comes before FSim, because FSim is created from FRoot's path during member
  // initialisation.
  testing::TempRoot FRoot;
  std::unique_ptr<IPlatform> FSim = CreatePlatform("sim", Folders(FRoot.Path()));
  std::vector<std::string> FProblems;
};

TEST_F(SimPlatformTest, WithoutFilesTheStationHasDefaults) {
  EXPECT_EQ(FSim->Name(), "sim");
  ISystemInfo& info = FSim->SystemInfo();
  EXPECT_EQ(info.ComputerName(), "SIMSTATION");
  const OsVersion os = info.GetOsVersion();
  // Comparing the three parts as one vector puts all of them in a single failure message.
  EXPECT_EQ((std::vector{os.Major, os.Minor, os.Build}), (std::vector{6, 1, 0}));
  EXPECT_TRUE(os.Is64Bit);
  EXPECT_EQ(os.ProductName, "Simulated station");
  const RemoteDesktopProducts products = info.DetectRemoteDesktopProducts();
  EXPECT_FALSE(products.Horizon || products.Citrix || products.SessionHost);
  // Every hardware field is filled when no station file exists.
  EXPECT_TRUE(info.Hardware().Manufacturer && info.Hardware().Model && info.Hardware().Serial);
  EXPECT_EQ(info.NetworkAdapters().size(), 1u);
  EXPECT_TRUE(FSim->TerminalServices().EnumerateSessions().empty());
  EXPECT_FALSE(FSim->Accounts().IsAdministrator("teacher"));
  EXPECT_TRUE(FSim->Accounts().IsCurrentProcessAdministrator());
  EXPECT_TRUE(FProblems.empty());
}

TEST_F(SimPlatformTest, StationFileGivesTheIdentity) {
  FRoot.WriteFile("sim/station.json", R"({
    "computer_name": "lab-07", "station_type": "terminal_server", "os": "5.15.3", "os_name": "Debian 12",
    "adapters": [{"name": "eth0", "mac": "00:1A:2B:3C:4D:5E", "pci": true, "up": true},
                 {"name": "wlan0", "mac": "00:11:22:33:44:55", "pci": false, "up": false}],
    "manufacturer": "Acme", "model": "Desk 5", "serial": null,
    "disks": [{"caption": "Disk A", "firmware_revision": "FW1"}],
    "video": [{"caption": "GPU", "driver_version": "2.0"}, {"caption": "GPU 2", "driver_version": "3.0"}],
    "admins": ["teacher"], "current_process_admin": false})");
  ISystemInfo& info = FSim->SystemInfo();
  // The name is upper-cased: "lab-07" becomes "LAB-07".
  EXPECT_EQ(info.ComputerName(), "LAB-07");
  const OsVersion os = info.GetOsVersion();
  // The os string "5.15.3" is split into major, minor and build.
  EXPECT_EQ((std::vector{os.Major, os.Minor, os.Build}), (std::vector{5, 15, 3}));
  EXPECT_EQ(os.ProductName, "Debian 12");
  EXPECT_TRUE(info.DetectRemoteDesktopProducts().SessionHost);

  const auto adapters = info.NetworkAdapters();
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].Mac, "00:1A:2B:3C:4D:5E");
  EXPECT_TRUE(adapters[0].Pci && adapters[0].Up);
  EXPECT_EQ(adapters[1].Name, "wlan0");
  EXPECT_FALSE(adapters[1].Pci || adapters[1].Up);

  const HardwareIdentity hardware = info.Hardware();
  EXPECT_EQ(hardware.Manufacturer, "Acme");
  EXPECT_EQ(hardware.Model, "Desk 5");
  EXPECT_FALSE(hardware.Serial);  // null: cannot be read
  // A missing serial comes with a reason.
  EXPECT_FALSE(hardware.SerialError.empty());
  ASSERT_EQ(info.DiskDrives().size(), 1u);
  EXPECT_EQ(info.DiskDrives()[0].FirmwareRevision, "FW1");
  ASSERT_EQ(info.VideoControllers().size(), 2u);
  EXPECT_EQ(info.VideoControllers()[1].DriverVersion, "3.0");
  EXPECT_FALSE(FSim->Accounts().IsCurrentProcessAdministrator());
  // An account given without a domain takes the computer name as its domain.
  EXPECT_EQ(FSim->Accounts().AccountDomain("alice"), "LAB-07");
  EXPECT_TRUE(FProblems.empty()) << FProblems.front();
}

// One platform instance serves every case, and each rewrite of station.json is picked up by the
// next call.
TEST_F(SimPlatformTest, StationTypeNamesTheRemoteDesktopProduct) {
  struct Case {
    const char* type;
    bool horizon, citrix, sessionHost;
  };
  const Case cases[] = {{"regular", false, false, false},
                        {"horizon", true, false, false},
                        {"citrix", false, true, false},
                        {"terminal_server", false, false, true}};
  for (const auto& c : cases) {
    FRoot.WriteFile("sim/station.json", std::string(R"({"station_type": ")") + c.type + "\"}");
    const auto products = FSim->SystemInfo().DetectRemoteDesktopProducts();
    EXPECT_EQ(products.Horizon, c.horizon) << c.type;
    EXPECT_EQ(products.Citrix, c.citrix) << c.type;
    EXPECT_EQ(products.SessionHost, c.sessionHost) << c.type;
  }
  EXPECT_TRUE(FProblems.empty());
}

TEST_F(SimPlatformTest, BadStationFileMeansDefaultsReportedOncePerChange) {
  // Truncated JSON makes every value fall back to its default. The two reads produce a single
  // report, because the file has not changed between them.
  FRoot.WriteFile("sim/station.json", R"({"computer_name": "LAB-07", )");
  EXPECT_EQ(FSim->SystemInfo().ComputerName(), "SIMSTATION");
  EXPECT_EQ(FSim->SystemInfo().ComputerName(), "SIMSTATION");
  ASSERT_EQ(FProblems.size(), 1u);
  EXPECT_NE(FProblems[0].find("station.json"), std::string::npos);

  // A wrong field is reported and defaulted; the others still count.
  FRoot.WriteFile("sim/station.json", R"({"computer_name": 7, "os": "six", "admins": ["teacher"]})");
  // A number where a name belongs and "six" where a version belongs give two more reports, for
  // three in all, while the valid admins list still applies.
  EXPECT_EQ(FSim->SystemInfo().ComputerName(), "SIMSTATION");
  EXPECT_EQ(FSim->SystemInfo().GetOsVersion().Major, 6);
  EXPECT_TRUE(FSim->Accounts().IsAdministrator("teacher"));
  EXPECT_EQ(FProblems.size(), 3u);

  FRoot.WriteFile("sim/station.json", R"({"computer_name": "LAB-08"})");
  EXPECT_EQ(FSim->SystemInfo().ComputerName(), "LAB-08");
}

// Administrators are matched on the part after the backslash, so "OTHER\\head" matches the entry
// "LAB\\head". Matching is case-sensitive and on whole names: "Teacher" and "teacher2" do not
// match. root is always an administrator, and an empty name never is.
TEST_F(SimPlatformTest, AdministratorsAndAccountIds) {
  FRoot.WriteFile("sim/station.json", R"({"admins": ["teacher", "LAB\\head"]})");
  FRoot.WriteFile("sim/processes.json", R"([{"pid": 4242, "session": 2, "user": "teacher", "path": "/usr/bin/x"},
                                             {"pid": 4243, "session": 2, "user": "alice", "path": "/usr/bin/y"}])");
  IAccounts& accounts = FSim->Accounts();
  struct Case {
    const char* user;
    bool admin;
  };
  for (const Case& c : {Case{"teacher", true}, Case{"LAB\\teacher", true}, Case{"OTHER\\head", true},
                        Case{"root", true}, Case{"LAB\\root", true}, Case{"alice", false}, Case{"Teacher", false},
                        Case{"teacher2", false}, Case{"", false}}) {
    EXPECT_EQ(accounts.IsAdministrator(c.user), c.admin) << c.user;
  }
  // processes.json gives each pid its owner: 4242 belongs to teacher, 4243 to alice.
  EXPECT_TRUE(accounts.IsProcessOwnerAdministrator(4242));
  EXPECT_FALSE(accounts.IsProcessOwnerAdministrator(4243));
  // A real process (one the service started) by its real owner.
  EXPECT_EQ(accounts.IsProcessOwnerAdministrator(::getpid()), ::geteuid() == 0);

  // Account ids are strings of digits. They ignore a domain prefix, are stable across platform
  // instances, and differ between users. root's id is "0", and an empty name has none.
  const auto alice = accounts.AccountId("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(accounts.AccountId("LAB\\alice"), alice);
  EXPECT_EQ(CreatePlatform("sim", Folders(FRoot.Path()))->Accounts().AccountId("alice"), alice);
  EXPECT_NE(accounts.AccountId("bob"), alice);
  EXPECT_EQ(alice->find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(accounts.AccountId("root"), "0");
  EXPECT_FALSE(accounts.AccountId(""));
}

TEST_F(SimPlatformTest, SessionsComeFromTheSessionsFile) {
  FRoot.WriteFile("sim/station.json", R"({"computer_name": "LAB-07"})");
  FRoot.WriteFile("sim/sessions.json", R"([
    {"id": 2, "domain": "LAB", "user": "alice", "client_host": "", "state": "active"},
    {"id": 3, "user": "bob", "client_host": "home-pc", "state": "connected"},
    {"id": 4, "domain": "LAB", "user": "carol", "client_host": "far", "state": "disconnected"},
    {"user": "no id"},
    {"id": 5, "user": "dave", "state": "sleeping"},
    {"id": 6, "domain": "", "user": "", "state": "connected"}])");
  // The entry without an id is dropped, which leaves five of the six.
  const auto sessions = FSim->TerminalServices().EnumerateSessions();
  ASSERT_EQ(sessions.size(), 5u);
  EXPECT_EQ(sessions[0].Id, 2u);
  EXPECT_EQ(sessions[0].User, "alice");
  EXPECT_EQ(sessions[0].Domain, "LAB");
  EXPECT_EQ(sessions[0].State, TSessionConnectState::Active);
  EXPECT_FALSE(sessions[0].Remote);
  // bob's entry has no domain, so it gets the computer name.
  EXPECT_EQ(sessions[1].Domain, "LAB-07");
  EXPECT_EQ(sessions[1].ClientHost, "home-pc");
  EXPECT_EQ(sessions[1].State, TSessionConnectState::Connected);
  // A session counts as remote when it has a client host: "home-pc" here, but not alice's empty
  // one.
  EXPECT_TRUE(sessions[1].Remote);
  EXPECT_EQ(sessions[2].State, TSessionConnectState::Disconnected);
  EXPECT_EQ(sessions[3].State, TSessionConnectState::Other);
  EXPECT_EQ(sessions[4].Domain, "");  // nobody logged on
  EXPECT_EQ(FProblems.size(), 2u);  // the entry without id, the unknown state

  // QuerySession looks up by id and gives an empty result for an unknown one.
  EXPECT_EQ(FSim->TerminalServices().QuerySession(3)->User, "bob");
  EXPECT_FALSE(FSim->TerminalServices().QuerySession(9));
}

TEST_F(SimPlatformTest, ActionsAreRecorded) {
  FRoot.WriteFile("sim/sessions.json", R"([{"id": 2, "user": "alice", "state": "active"}])");
  EXPECT_TRUE(FSim->TerminalServices().LogoffSession(2));
  EXPECT_FALSE(FSim->TerminalServices().LogoffSession(7));  // no such session
  EXPECT_TRUE(FSim->Power().Reboot());
  EXPECT_TRUE(FSim->Power().PowerOff());
  // A failed logoff writes nothing, so there are three lines. Reboot is recorded as "restart" and
  // PowerOff as "shutdown".
  EXPECT_EQ(Lines("actions.jsonl"), (std::vector<json>{{{"action", "logoff"}, {"session", 2}},
                                                       {{"action", "restart"}},
                                                       {{"action", "shutdown"}}}));

  // The quote and newline must be escaped, so the entry stays on one line. Only the text before
  // the 0xff byte is compared.
  FSim->EventLog().ReportError("KestrumStationKeeper", 100, "Cannot start: \"x\"\n\xff");
  const auto events = Lines("eventlog.jsonl");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["source"], "KestrumStationKeeper");
  EXPECT_EQ(events[0]["id"], 100);
  EXPECT_TRUE(events[0]["text"].get<std::string>().starts_with("Cannot start: \"x\"\n"));
}

// Three writers append at once: a forked child, a second thread and this thread, each with its own
// platform instance.
TEST_F(SimPlatformTest, ConcurrentAppendsNeverInterleave) {
  FRoot.WriteFile("sim/sessions.json", R"([{"id": 2, "user": "alice", "state": "active"}])");
  constexpr int kEach = 100;
  // Long lines, so that a line written in pieces would show as mixed lines.
  const std::string text(20000, 'x');
  auto writer = [&] {
    auto sim = CreatePlatform("sim", Folders(FRoot.Path()));
    for (int i = 0; i < kEach; ++i) {
      sim->TerminalServices().LogoffSession(2);
      sim->EventLog().ReportError("source", 1, text);
    }
  };
  // The fork comes before the thread starts, because a child of a multi-threaded process holds
  // only the forking thread.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit ends the child without running gtest's teardown and exit handlers a second time.
    writer();
    ::_exit(0);
  }
  std::thread other(writer);
  writer();
  other.join();
  int status = 0;
  // Waiting for the child makes sure all of its lines are written before the files are read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  // Each writer adds kEach lines to each file, and every line must come back whole.
  const auto actions = Lines("actions.jsonl");
  EXPECT_EQ(actions.size(), 3u * kEach);
  for (const auto& line : actions) EXPECT_EQ(line, (json{{"action", "logoff"}, {"session", 2}}));
  const auto events = Lines("eventlog.jsonl");
  EXPECT_EQ(events.size(), 3u * kEach);
  for (const auto& line : events) EXPECT_EQ(line["text"], text);
}

TEST_F(SimPlatformTest, ServiceRecords) {
  IServiceControl& services = FSim->ServiceControl();
  TServiceDefinition definition;
  definition.Name = "KestrumStationKeeper";
  definition.DisplayName = "Kestrum Guard Service";
  definition.Executable = "/opt/kestrum/stationkeeper";
  EXPECT_FALSE(services.IsInstalled("KestrumStationKeeper"));
  EXPECT_FALSE(services.QueryStatus("KestrumStationKeeper"));
  EXPECT_FALSE(services.RequestStart("KestrumStationKeeper"));

  // Service names are matched without regard to case. Installing does not appear in actions.jsonl;
  // only start and stop do.
  services.Install(definition);
  EXPECT_TRUE(services.IsInstalled("kestrumstationkeeper"));
  EXPECT_EQ(services.GetExecutable("KestrumStationKeeper"), "/opt/kestrum/stationkeeper");
  EXPECT_EQ(services.QueryStatus("KestrumStationKeeper")->State, TServiceState::Stopped);
  try {
    services.Install(definition);
    ADD_FAILURE() << "installed twice";
  } catch (const PlatformError& error) {
    // The exact message text is part of what is checked.
    EXPECT_STREQ(error.what(), "The specified service already exists.");
  }

  EXPECT_TRUE(services.RequestStart("KestrumStationKeeper"));
  EXPECT_EQ(services.QueryStatus("KestrumStationKeeper")->State, TServiceState::Running);
  EXPECT_TRUE(services.RequestStop("KestrumStationKeeper"));
  EXPECT_EQ(services.QueryStatus("KestrumStationKeeper")->State, TServiceState::Stopped);
  EXPECT_EQ(Lines("actions.jsonl"),
            (std::vector<json>{{{"action", "service"}, {"name", "KestrumStationKeeper"}, {"op", "start"}},
                               {{"action", "service"}, {"name", "KestrumStationKeeper"}, {"op", "stop"}}}));

  // ReportStatus writes the state in lower case to service_status.json.
  services.ReportStatus(TServiceState::Running, "Running");
  EXPECT_EQ(json::parse(FRoot.ReadFile("sim/service_status.json"))["state"], "running");

  services.Uninstall("KestrumStationKeeper");
  EXPECT_FALSE(services.IsInstalled("KestrumStationKeeper"));
  try {
    services.Uninstall("KestrumStationKeeper");
    ADD_FAILURE() << "uninstalled a missing service";
  } catch (const PlatformError& error) {
    EXPECT_STREQ(error.what(), "The specified service does not exist as an installed service.");
  }
}

// A services file that does not parse reads as empty, but Install throws rather than replacing it,
// and the file keeps its bytes.
TEST_F(SimPlatformTest, ADamagedServiceFileIsNotOverwritten) {
  FRoot.WriteFile("sim/services.json", "{not json");
  EXPECT_FALSE(FSim->ServiceControl().IsInstalled("x"));
  TServiceDefinition definition;
  definition.Name = "x";
  EXPECT_THROW(FSim->ServiceControl().Install(definition), PlatformError);
  EXPECT_EQ(FRoot.ReadFile("sim/services.json"), "{not json");
}

TEST_F(SimPlatformTest, KeyStoreIsTheTextStoreBelowTheRoot) {
  // The key store writes registry-style text to etc/kestrum-guard/registry.reg under the root.
  FSim->KeyStore().Write(kProductKey, "ServerURL", TRegValue::FromString("http://lab/"));
  EXPECT_NE(FRoot.ReadFile("etc/kestrum-guard/registry.reg").find("\"ServerURL\"=\"http://lab/\""),
            std::string::npos);
  // A second instance reads the value back, and value names are matched without regard to case.
  EXPECT_EQ(CreatePlatform("sim", Folders(FRoot.Path()))->KeyStore().Read(kProductKey, "serverurl"),
            TRegValue::FromString("http://lab/"));
}

}  // namespace
}  // namespace kestrum::platform

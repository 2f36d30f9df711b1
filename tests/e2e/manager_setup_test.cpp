// kestrum-manager as scripts and installers run it: the unattended setup from
// "config.ini" against labsim, the desktop entry, the custom-login user's
// plug-in calls and the administrator test, each a real run of the program on
// the sim platform in a machine root of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "common/settings.h"
#include "common/utils.h"
#include "tests/support/lab_fixture.h"
#include "tests/support/sim_actions.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::LabServer;
using testing::PasswordHash;
using testing::TempRoot;
using testing::WaitUntil;

// The data folder under the machine root where the tool looks for config.ini and keeps
// Logs/Autoreg.log; it is relative, so it is always joined to FRoot.
constexpr const char* kDataFolder = "var/lib/Kestrum Inc/Kestrum Guard/";
// The password the simulated lab accepts; the table compares the saved hash against it and checks
// that it never appears in the tool's output.
constexpr const char* kPassword = "lab secret 7";
// A placeholder stored as the "telephone" registry entry before each run; if the entry still holds
// it afterwards, no unlock password was written.
constexpr const char* kUnlockDigest = "stored-unlock-digest";

// The lab's listing that config.ini names are matched against: "Room 2", "Desk PC" and "Lab Image"
// exist, while "Room 9" has no match.
json Directory() {
  return {{"rooms", json::array({json{{"id", "11"}, {"name", "Room 1"}, {"d_id", 4}},
                                 json{{"id", "12"}, {"name", "Room 2"}, {"d_id", 5}}})},
          {"images", json::array({json{{"id", "21"}, {"name", "Lab Image"}}})},
          {"models", json::array({json{{"id", "31"}, {"name", "Desk PC"}, {"d_id", 5}}})}};
}

// A machine root with the station service installed and running, an unlock
// password stored, and the helpers to run the tool in it and read the outcome.
class Machine {
 public:
  // Seeds the sim platform with three things: a computer name the lab sees as the station, the
  // service in running state so the tool's stop and start can be observed, and a registry file
  // holding kUnlockDigest.
  Machine() {
    FRoot.WriteFile("sim/station.json", R"({"computer_name": "LAB-07"})");
    FRoot.WriteFile("sim/services.json",
                    R"([{"name": "KestrumStationKeeper", "executable": "/opt/kestrum/stationkeeper", "state": "running"}])");
    FRoot.WriteFile("etc/kestrum-guard/registry.reg",
                    std::string("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessoline\\KestrumGuard]\n"
                                "\"telephone\"=\"") + kUnlockDigest + "\"\n");
  }

  // Points the program at this root and at the sim platform, and clears the display variables so
  // the tool runs with no display, as an installer would.
  std::map<std::string, std::string> Environment() const {
    return {{"KESTRUM_ROOT", FRoot.Path()}, {"KESTRUM_PLATFORM", "sim"}, {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
  }

  // Runs the program with this machine's environment, collects its output in manager.out and gives
  // it 60 seconds; the plug-in test passes a copied program instead of the built one.
  std::pair<int, std::string> RunManager(const std::vector<std::string>& AArguments,
                                  const std::string& AProgram = testing::BuiltProgram("kestrum-manager")) {
    return ChildProcess::Run(AProgram, AArguments, Environment(), FRoot / "manager.out", 60s);
  }

  // Replaces any earlier config.ini; every run is expected to delete it again.
  void WriteConfig(const std::string& AText) { FRoot.WriteFile(std::string(kDataFolder) + "config.ini", AText); }

  // The settings file as the service would read it.
  struct TSaved {
    std::string ServerUrl;
    std::string PasswordHash;
  };
  // Loads the settings file through the program's own TSettings, with the platform pointed at this
  // root, so the test reads what the service would; nullopt when loading fails, as after a run
  // that saved nothing.
  std::optional<TSaved> Saved() {
    testing::ScopedPlatform platform(FRoot);
    TSettings settings;
    if (!settings.LoadFromFile(TSettings::DefaultFileName())) return std::nullopt;
    return TSaved{settings.ServerUrl(), settings.PasswordHash()};
  }
  // Read with the platform pointed at this root; compared against kUnlockDigest to see whether the
  // run stored an unlock password.
  std::string Telephone() {
    testing::ScopedPlatform platform(FRoot);
    return TUtils::ReadRegistryKey("telephone");
  }
  // A failed query and every state other than Running both read as "not running".
  std::string ServiceState() {
    testing::ScopedPlatform platform(FRoot);
    const auto status = platform::Current().ServiceControl().QueryStatus("KestrumStationKeeper");
    return status && status->State == platform::TServiceState::Running ? "running" : "not running";
  }
  // The log the tool writes when it tries to register the station with the lab.
  std::string Autoreg() const { return FRoot.ReadFile(std::string(kDataFolder) + "Logs/Autoreg.log"); }

  TempRoot FRoot;
};

// Each TEST_F gets a fresh Machine, so no two tests share a root.
class ManagerSetup : public Machine, public ::testing::Test {};

// A plain TEST because each row builds its own Machine and LabServer inside the loop.
TEST(ManagerSetupTable, UnattendedSetupTable) {
  struct Case {
    const char* name;
    std::string params;  // the [Params] lines; "@" stands for the lab's address
    json scenario;
    int exitCode;
    bool defaultPassword;     // the hash is the default password's
    bool unlockChanged;
    const char* autoreg;      // a line of Autoreg.log; nullptr: no such file
    const char* placedRoom;   // the room labsim placed the station in; nullptr: no registration
  };
  // In this scenario the lab lists no stations; "known" adds LAB-07, the name Machine gives the
  // station, which leads to the "already registered" line.
  const json unknownOnly = {{"accept_unknown_stations", false}, {"directory", Directory()}};
  json known = unknownOnly;
  known["stations"] = {{"LAB-07", json::object()}};
  // Exit 0 rows keep running; 12 marks a registration the lab refused. Only rows naming a room, a
  // model and an image reach the lab, so the first two rows write no Autoreg.log and add nothing.
  const Case cases[] = {
      {"only serverip", "serverip=@\n", unknownOnly, 0, true, false, nullptr, nullptr},
      {"room and model without image", "ServerIP = @\nServerPassword=\"lab secret 7\"\nroom=Room 2\nmodel=Desk PC\n",
       unknownOnly, 0, false, false, nullptr, nullptr},
      {"already registered",
       "serverip=@\nserverpassword=lab secret 7\nroom=Room 2\nmodel=Desk PC\nimage=Lab Image\n", known, 0, false, false,
       "Workstation is already registered", nullptr},
      {"names matched without case and spaces",
       "serverip=@\nserverpassword=lab secret 7\nunlockpassword=eight ch\nROOM=  room 2 \nmodel=DESK pc\nimage=lab image\n",
       unknownOnly, 0, false, true, "Workstation has been added successfully", "Room 2"},
      {"a room the server does not list",
       "serverip=@\nserverpassword=lab secret 7\nroom=Room 9\nmodel=Desk PC\nimage=Lab Image\n", unknownOnly, 12, false,
       false, "Can not find room Room 9 on the server", nullptr},
      {"wrong password", "serverip=@\nserverpassword=other\nroom=Room 2\nmodel=Desk PC\nimage=Lab Image\n", unknownOnly,
       12, false, false, "Can not register workstation: wrong password", nullptr},
  };
  // A fresh Machine and LabServer for every row, so the service actions and add_ws lines counted
  // below belong to this row alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    LabServer lab(m.FRoot, kPassword, c.scenario);
    std::string params = c.params;
    // Replaces each "@" placeholder with the lab's guard context URL before config.ini is written.
    for (auto at = params.find('@'); at != std::string::npos; at = params.find('@')) {
      params.replace(at, 1, lab.GuardContextUrl());
    }
    // The leading ";" line shows that a comment before the section is accepted.
    m.WriteConfig("; written by the deployment\n[Params]\n" + params);

    // With no arguments, the tool finds config.ini and runs the unattended setup.
    const auto [exitCode, output] = m.RunManager({});
    EXPECT_EQ(exitCode, c.exitCode) << output;
    // The plain password must never appear in the output; only "(default)" or "(set)" stands for
    // it.
    EXPECT_EQ(output.find(kPassword), std::string::npos) << output;
    EXPECT_NE(output.find("ServerPassword=" + std::string(c.defaultPassword ? "(default)" : "(set)")),
              std::string::npos)
        << output;

    const auto saved = m.Saved();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->ServerUrl, lab.GuardContextUrl());
    // Only the "wrong password" row contains serverpassword=other, and its hash is saved even
    // though registration fails with 12. The "only serverip" row expects the hash of
    // "HiddenKeyValue", the default password.
    const bool wrongPassword = c.params.find("serverpassword=other") != std::string::npos;
    EXPECT_EQ(saved->PasswordHash,
              PasswordHash(c.defaultPassword ? "HiddenKeyValue" : wrongPassword ? "other" : kPassword));
    // Only the row with unlockpassword=eight ch (eight characters) changes the entry, and it must
    // then hold that string's hash.
    EXPECT_EQ(m.Telephone() != kUnlockDigest, c.unlockChanged);
    if (c.unlockChanged) {
      EXPECT_EQ(m.Telephone(), PasswordHash("eight ch"));
    }

    // Every row, failures included, ends with config.ini deleted and the service stopped once and
    // then started once, in that order.
    EXPECT_FALSE(m.FRoot.Exists(std::string(kDataFolder) + "config.ini"));
    EXPECT_EQ(m.ServiceState(), "running");
    const auto services = testing::SimActions(m.FRoot, "service");
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0]["op"], "stop");
    EXPECT_EQ(services[1]["op"], "start");

    // A null autoreg means the run must not even create Autoreg.log.
    if (c.autoreg) {
      EXPECT_NE(m.Autoreg().find(c.autoreg), std::string::npos) << m.Autoreg();
    } else {
      EXPECT_FALSE(m.FRoot.Exists(std::string(kDataFolder) + "Logs/Autoreg.log"));
    }
    // add_ws lines are the lab's record of registrations. Exactly one appears, for the row whose
    // names differ from the lab's only in case and spaces; it must be placed in "Room 2" as
    // LAB-07, with no format violations.
    const auto added = lab.Lines("add_ws");
    if (c.placedRoom) {
      ASSERT_EQ(added.size(), 1u);
      EXPECT_EQ(added[0]["placement"]["room"]["name"], c.placedRoom);
      EXPECT_EQ(added[0]["station"], "LAB-07");
      EXPECT_FALSE(added[0].contains("violations")) << added[0].dump();
    } else {
      EXPECT_TRUE(added.empty());
    }
  }
}

TEST_F(ManagerSetup, AFailureStillDeletesTheFileAndStartsTheService) {
  // A refused unlock password: nothing written, the file gone, the service running.
  WriteConfig("[Params]\nserverip=lab.example\nunlockpassword=seven c\n");
  // "seven c" has only seven characters; the run refuses it with exit code 10, saves no settings
  // and leaves the registry entry as it was, yet still deletes config.ini and restarts the
  // service.
  const auto [exitCode, output] = RunManager({});
  EXPECT_EQ(exitCode, 10) << output;
  EXPECT_FALSE(Saved().has_value());
  EXPECT_EQ(Telephone(), kUnlockDigest);
  EXPECT_FALSE(FRoot.Exists(std::string(kDataFolder) + "config.ini"));
  EXPECT_EQ(ServiceState(), "running");
  EXPECT_EQ(output.find("seven c"), std::string::npos) << output;

  // A file that is not a file at all: the same.
  std::filesystem::create_directories(FRoot / (std::string(kDataFolder) + "config.ini"));
  // The subfolder makes config.ini a non-empty directory, so it can be neither read as a file nor
  // removed as an empty folder; the run must still exit 10 with "Deploy Setting error:" and leave
  // the service running.
  std::filesystem::create_directories(FRoot / (std::string(kDataFolder) + "config.ini/x"));
  const auto [secondCode, secondOutput] = RunManager({});
  EXPECT_EQ(secondCode, 10) << secondOutput;
  EXPECT_NE(secondOutput.find("Deploy Setting error:"), std::string::npos) << secondOutput;
  EXPECT_EQ(ServiceState(), "running");
}

TEST_F(ManagerSetup, TheDesktopEntryIsTheAdministratorsOwnCopyOnly) {
  const std::string local = "usr/local/share/applications/kestrum-manager.desktop";
  const std::string packaged = "usr/share/applications/kestrum-manager.desktop";
  FRoot.WriteFile(packaged, "[Desktop Entry]\nName=packaged\n");

  // "/REGISTER_CP" uses the slash style in capitals and "-unregister_cp" below uses lower case, so
  // both spellings must be accepted.
  auto [code, output] = RunManager({"/REGISTER_CP"});
  EXPECT_EQ(code, 0) << output;
  const std::string entry = FRoot.ReadFile(local);
  // canonical resolves the built program's path, because the Exec line must hold the resolved path
  // run through pkexec.
  const std::string program = std::filesystem::canonical(testing::BuiltProgram("kestrum-manager")).string();
  EXPECT_NE(entry.find("Exec=pkexec " + program + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Categories=Settings;\n"), std::string::npos) << entry;
  // The entry must be readable by all and writable only by its owner: the mode masked with 0777
  // must equal 0644.
  struct stat info {};
  ASSERT_EQ(stat((FRoot / local).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // No config.ini: nothing else ran.
  EXPECT_TRUE(testing::SimActions(FRoot, "service").empty());

  // Unregistering removes only the local copy; the packaged entry under usr/share must stay byte
  // for byte.
  std::tie(code, output) = RunManager({"-unregister_cp"});
  EXPECT_EQ(code, 0) << output;
  EXPECT_FALSE(FRoot.Exists(local));
  EXPECT_EQ(FRoot.ReadFile(packaged), "[Desktop Entry]\nName=packaged\n");
  // Removing what is not there is no failure.
  std::tie(code, output) = RunManager({"-unregister_cp"});
  EXPECT_EQ(code, 0) << output;
}

TEST_F(ManagerSetup, TheCustomLoginUserIsRegisteredThroughThePlugin) {
  // A program folder of the test's own (root's, writable by nobody else), with
  // the plug-in beside the program as the loader demands.
  TempRoot programs;
  // Mode 0755 replaces the temporary folder's own mode, so only the owner may write to the folder
  // that holds the plug-in.
  std::filesystem::permissions(programs.Path(), std::filesystem::perms(0755), std::filesystem::perm_options::replace);
  const std::string program = programs / "kestrum-manager";
  std::filesystem::copy_file(testing::BuiltProgram("kestrum-manager"), program);
  // The plug-in sits beside the program copy as libauthorize.so, and that copy is what RunManager
  // runs below.
  std::filesystem::copy_file(KESTRUM_TEST_USER_PLUGIN, programs / "libauthorize.so");
  // The plug-in appends the name of each export it runs as a line of plugin-calls.txt under the
  // machine root.
  const auto calls = [&] { return FRoot.ReadFile("plugin-calls.txt"); };

  // Without "Autologon.ini" nothing is registered.
  auto [code, output] = RunManager({"-register_user", "-unregister_cp"}, program);
  EXPECT_EQ(code, 0) << output;
  EXPECT_TRUE(testing::SimActions(FRoot, "launch").empty());

  FRoot.WriteFile(std::string(kDataFolder) + "Autologon.ini", "[Autologon]\n");
  // With Autologon.ini present, the mixed-case switch makes the tool launch its own program with
  // --authorize-export=RegisterUser rather than call the plug-in itself. The call lands later,
  // hence WaitUntil.
  std::tie(code, output) = RunManager({"-Register_User", "-unregister_cp"}, program);
  EXPECT_EQ(code, 0) << output;
  EXPECT_TRUE(WaitUntil([&] { return calls() == "RegisterUser\n"; }, 20s)) << calls() << output;
  const auto launches = testing::SimActions(FRoot, "launch");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0]["program"], program);
  EXPECT_EQ(launches[0]["args"], json::array({"--authorize-export=RegisterUser"}));

  // Double-dash spellings are accepted too; UnRegisterUser is appended after the earlier
  // RegisterUser line.
  std::tie(code, output) = RunManager({"--unregister_user", "--unregister_cp"}, program);
  EXPECT_EQ(code, 0) << output;
  EXPECT_TRUE(WaitUntil([&] { return calls() == "RegisterUser\nUnRegisterUser\n"; }, 20s)) << calls();

  // A plug-in others may write is never loaded.
  std::filesystem::permissions(programs / "libauthorize.so", std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  // Asking for the export directly while the plug-in is writable by others exits with 3 and leaves
  // plugin-calls.txt at its two lines.
  std::tie(code, output) = RunManager({"--authorize-export=RegisterUser"}, program);
  EXPECT_EQ(code, 3) << output;
  EXPECT_EQ(calls(), "RegisterUser\nUnRegisterUser\n");
}

TEST_F(ManagerSetup, OnlyAnAdministratorMayRunIt) {
  // Marks the running process as not an administrator.
  FRoot.WriteFile("sim/station.json", R"({"computer_name": "LAB-07", "current_process_admin": false})");
  WriteConfig("[Params]\nserverip=lab.example\n");
  // Refused with exit 1: config.ini stays, no desktop entry is written and the service is never
  // touched.
  const auto [code, output] = RunManager({"-register_cp"});
  EXPECT_EQ(code, 1) << output;
  EXPECT_NE(output.find("Local system administrator's privileges are required"), std::string::npos) << output;
  EXPECT_TRUE(FRoot.Exists(std::string(kDataFolder) + "config.ini"));
  EXPECT_FALSE(FRoot.Exists("usr/local/share/applications/kestrum-manager.desktop"));
  EXPECT_TRUE(testing::SimActions(FRoot, "service").empty());
}

TEST_F(ManagerSetup, HelpNamesEverySwitch) {
  const auto [code, output] = RunManager({"--help"});
  EXPECT_EQ(code, 0);
  // Each switch must appear in the help text in its single-dash form.
  for (const char* name : {"-install", "-register_cp", "-unregister_cp", "-register_user", "-unregister_user", "-help"}) {
    EXPECT_NE(output.find(name), std::string::npos) << name;
  }
}

TEST_F(ManagerSetup, WithoutTheServiceAndWithoutADisplayItSaysSo) {
  // An empty service list means the station service is not installed; with no display either, the
  // tool exits with 3 and says so.
  FRoot.WriteFile("sim/services.json", "[]");
  const auto [code, output] = RunManager({});
  EXPECT_EQ(code, 3) << output;
  EXPECT_NE(output.find("Kestrum Guard Service is not installed on your system."), std::string::npos) << output;
}

}  // namespace
}  // namespace kestrum

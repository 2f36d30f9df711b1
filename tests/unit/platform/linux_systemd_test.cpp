// Service control over systemd: queries and requests against python3-dbusmock's
// systemd on a private bus; unit files in a temporary machine root.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "platform/linux/systemd_service_control.h"
#include "platform/listening_socket.h"
#include "tests/support/dbus_mock.h"

namespace fs = std::filesystem;

namespace kestrum::platform {
namespace {

using testing::kMockInterface;
using testing::TDBusMock;
using testing::TempRoot;

// Object path of the mock's systemd manager. StartUnit, StopUnit and the mock's own control
// methods (AddMockUnit, AddMethod, ClearCalls) are all called on it.
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kName = "KestrumStationKeeper";
// The unit's object path that the tests expect after AddUnit. Setting ActiveState or LoadState on
// this object steers what QueryStatus and IsInstalled see.
constexpr const char* kUnitPath = "/org/freedesktop/systemd1/unit/KestrumStationKeeper_service";

// Each test gets a fresh mock systemd on a private bus, a control object pointed at that bus, and
// an empty temporary root for the unit folders.
class SystemdBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // When the mock's tools are absent, the test is skipped with the message the check returns, so
    // no test body runs with null members.
    if (const auto missing = TDBusMock::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
    FMock = std::make_unique<TDBusMock>("systemd");
    // Order matters: the mock must exist first, because the control is built with the mock's bus
    // address.
    FControl = std::make_unique<TSystemdServiceControl>(Folders(FRoot.Path()), FMock->Address());
  }

  // Until this call the mock manager knows no such unit, which the unknown-service test relies on.
  void AddUnit() { FMock->Call(kManagerPath, kMockInterface, "AddMockUnit", "s", "KestrumStationKeeper.service"); }

  // Declared first, so it is destroyed last, after the control that was given its path.
  TempRoot FRoot;
  std::unique_ptr<TDBusMock> FMock;
  std::unique_ptr<TSystemdServiceControl> FControl;
};

// A freshly added mock unit starts out stopped; one start and one stop must each move the state
// and reach the bus exactly once.
TEST_F(SystemdBusTest, StartAndStopChangeTheState) {
  AddUnit();
  EXPECT_TRUE(FControl->IsInstalled(kName));
  ASSERT_TRUE(FControl->QueryStatus(kName).has_value());
  // QueryStatus is called anew for each check instead of being kept, so each expectation sees the
  // state after the latest request.
  EXPECT_EQ(FControl->QueryStatus(kName)->State, TServiceState::Stopped);

  EXPECT_TRUE(FControl->RequestStart(kName));
  ASSERT_TRUE(FControl->QueryStatus(kName).has_value());
  EXPECT_EQ(FControl->QueryStatus(kName)->State, TServiceState::Running);
  // A running unit is expected to carry no wait hint.
  EXPECT_EQ(FControl->QueryStatus(kName)->WaitHintMs, 0u);

  EXPECT_TRUE(FControl->RequestStop(kName));
  EXPECT_EQ(FControl->QueryStatus(kName)->State, TServiceState::Stopped);

  // MethodCalls gives the string arguments of each recorded call. Exactly one entry shows that a
  // request is not repeated, and "replace" is the job mode each request passes.
  const auto starts = FMock->MethodCalls(kManagerPath, "StartUnit");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], (std::vector<std::string>{"KestrumStationKeeper.service", "replace"}));
  const auto stops = FMock->MethodCalls(kManagerPath, "StopUnit");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0], (std::vector<std::string>{"KestrumStationKeeper.service", "replace"}));
}

// systemd answers StartUnit and StopUnit as soon as the job is queued; the
// job's outcome comes later in "JobRemoved". Each case replaces the method with
// one that ends its job as given (or never), before or after answering.
TEST_F(SystemdBusTest, RequestsAnswerTheOutcomeOfTheJob) {
  // The error field is matched as a substring, and an empty one matches any text, including an
  // empty text, because find("") returns 0.
  struct Case {
    const char* name;
    const char* code;  // the method body in the mock
    bool done;
    const char* error;  // a part of the reason
  };
  // Python run by the mock's method: "ret" is the answer; "args[0]" the unit.
  const auto removed = [](const char* job, const char* result) {
    // Emits JobRemoved with the job's number, its job path, the unit name and the result. It
    // relies on s and u being defined by the code it is placed in.
    return std::string("s.EmitSignal('org.freedesktop.systemd1.Manager', 'JobRemoved', 'uoss', [dbus.UInt32(") + job +
           "), '/org/freedesktop/systemd1/job/" + job + "', u, '" + result + "'])";
  };
  const auto emitNow = [&](const char* result) {
    // The signal for job 7 is sent inside the method, so it is on the bus before the method's
    // answer naming job 7.
    return std::string("ret = '/org/freedesktop/systemd1/job/7'\ns = self\nu = args[0]\n") + removed("7", result);
  };
  const auto emitLater = [&](const char* result) {
    // timeout_add calls the lambda 300 ms after the answer. The defaults bind self and the unit at
    // call time. "and False" makes the callback falsy whatever EmitSignal returns, so GLib runs it
    // only once.
    return std::string("ret = '/org/freedesktop/systemd1/job/7'\nfrom gi.repository import GLib\n") +
           "GLib.timeout_add(300, lambda s=self, u=args[0]: " + removed("7", result) + " and False)";
  };
  // Inserts a failed JobRemoved for job 6 right after the three set-up lines, at the prefix's
  // length. The first signal therefore belongs to another job, and the request must still report
  // job 7 as done.
  const std::string otherJobFirst = emitNow("done").insert(std::string("ret = '/org/freedesktop/systemd1/job/7'\ns = self\nu = args[0]\n").size(),
                                                            removed("6", "failed") + "\n");
  const std::string failedNow = emitNow("failed");
  const std::string doneLater = emitLater("done");
  const std::string dependencyLater = emitLater("dependency");
  // The expected errors are: a journalctl hint for a failed job, a dependency message naming the
  // unit, and the bus error's own text when the call is refused.
  const Case cases[] = {
      {"failed before the answer", failedNow.c_str(), false, "failed; see \"journalctl -u KestrumStationKeeper.service\""},
      {"done after the answer", doneLater.c_str(), true, ""},
      {"dependency after the answer", dependencyLater.c_str(), false, "A dependency of KestrumStationKeeper.service failed"},
      {"another job's end is not this one's", otherJobFirst.c_str(), true, ""},
      {"refused", "raise dbus.exceptions.DBusException('Access denied', name='org.freedesktop.DBus.Error.AccessDenied')",
       false, "Access denied"},
  };
  // One unit serves every case. Each round, AddMethod replaces StartUnit or StopUnit with a method
  // taking "ss" and answering "o", running the case's code.
  AddUnit();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"StartUnit", "StopUnit"}) {
      SCOPED_TRACE(method);
      FMock->Call(kManagerPath, kMockInterface, "AddMethod", "sssss", "org.freedesktop.systemd1.Manager", method, "ss",
                  "o", c.code);
      // The result converts to bool, as other tests use it, and also carries Done and Error, which
      // are checked separately here.
      const auto result = std::string(method) == "StartUnit" ? FControl->RequestStart(kName) : FControl->RequestStop(kName);
      EXPECT_EQ(result.Done, c.done) << result.Error;
      // For the cases expected to finish, the empty error substring makes this check pass whatever
      // Error holds.
      EXPECT_NE(result.Error.find(c.error), std::string::npos) << result.Error;
    }
  }
}

// The method answers job 9 but never emits JobRemoved, so only the time bound can end the request.
TEST_F(SystemdBusTest, AJobThatNeverEndsIsAFailureAfterTheBound) {
  AddUnit();
  // A separate control with a 1500 ms bound; FControl keeps its own bound. The expected message
  // shows 1500 ms as "1 s", whole seconds.
  TSystemdServiceControl control(Folders(FRoot.Path()), FMock->Address(), std::chrono::milliseconds(1500));
  FMock->Call(kManagerPath, kMockInterface, "AddMethod", "sssss", "org.freedesktop.systemd1.Manager", "StartUnit", "ss",
              "o", "ret = '/org/freedesktop/systemd1/job/9'");
  const auto result = control.RequestStart(kName);
  EXPECT_FALSE(result);
  EXPECT_EQ(result.Error, "The job for KestrumStationKeeper.service did not end within 1 s.");
}

// The table maps each ActiveState text to an expected state. An unknown text must give no status
// at all rather than a guessed state.
TEST_F(SystemdBusTest, MapsActiveStates) {
  AddUnit();
  const std::pair<const char*, std::optional<TServiceState>> cases[] = {
      {"inactive", TServiceState::Stopped},         {"failed", TServiceState::Stopped},
      {"activating", TServiceState::StartPending},  {"deactivating", TServiceState::StopPending},
      {"active", TServiceState::Running},           {"reloading", TServiceState::Running},
      {"something-new", std::nullopt},
  };
  for (const auto& [activeState, expected] : cases) {
    SCOPED_TRACE(activeState);
    // Every case rewrites the same property on the same unit object; nothing is reset between
    // cases.
    FMock->SetText(kUnitPath, kUnitInterface, "ActiveState", activeState);
    const auto status = FControl->QueryStatus(kName);
    // ASSERT rather than EXPECT, so a missing status is never dereferenced below.
    ASSERT_EQ(status.has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(status->State, *expected);
    }
  }
}

// Before AddUnit the mock manager has no such unit, so every query and request must report
// failure.
TEST_F(SystemdBusTest, UnknownServicesAreNotInstalled) {
  EXPECT_FALSE(FControl->IsInstalled(kName));
  EXPECT_FALSE(FControl->QueryStatus(kName).has_value());
  // An unknown service's executable is an empty string, not an exception.
  EXPECT_EQ(FControl->GetExecutable(kName), "");
  const auto start = FControl->RequestStart(kName);
  EXPECT_FALSE(start);
  // A failed start must say why; an empty Error would hide the cause.
  EXPECT_FALSE(start.Error.empty());
  EXPECT_FALSE(FControl->RequestStop(kName));

  // A unit systemd only knows as a reference, without a file.
  AddUnit();
  // The unit exists on the bus, but with LoadState "not-found" it must still count as not
  // installed and have no status.
  FMock->SetText(kUnitPath, kUnitInterface, "LoadState", "not-found");
  EXPECT_FALSE(FControl->IsInstalled(kName));
  EXPECT_FALSE(FControl->QueryStatus(kName).has_value());

  // Names that are no unit names never reach the bus.
  FMock->ClearCalls(kManagerPath);
  // A path-like name and a name containing a space are both refused. Only StartUnit is checked for
  // calls that reached the bus.
  EXPECT_FALSE(FControl->IsInstalled("../KestrumStationKeeper"));
  EXPECT_FALSE(FControl->RequestStart("a b"));
  EXPECT_TRUE(FMock->MethodCalls(kManagerPath, "StartUnit").empty());
}

TEST_F(SystemdBusTest, ExecutableIsTheFirstProgramOfExecStart) {
  AddUnit();
  // A typed 64-bit zero, so the variadic Call marshals each "t" field with its own width; a plain
  // 0 literal would be an int.
  const std::uint64_t zero = 0;
  // Adds one property, ExecStart, to the unit's Service interface with two entries. Each entry is:
  // program path, argument count 2 or 1, the arguments, ignore-failure 0, four time stamps, pid,
  // code and status. Each count comes before its elements.
  FMock->Call(kUnitPath, kMockInterface, "AddProperties", "sa{sv}", "org.freedesktop.systemd1.Service", 1,
              "ExecStart", "a(sasbttttuii)", 2,
              // the program, its arguments, ignore-failure, four time stamps, pid, code, status
              "/opt/kestrum/stationkeeper", 2, "/opt/kestrum/stationkeeper", "--foreground", 0, zero, zero, zero, zero,
              std::uint32_t{0}, std::int32_t{0}, std::int32_t{0},  //
              "/bin/true", 1, "/bin/true", 0, zero, zero, zero, zero, std::uint32_t{0}, std::int32_t{0},
              std::int32_t{0});
  // Only the first entry's program is the answer; the second entry, /bin/true, is ignored.
  EXPECT_EQ(FControl->GetExecutable(kName), "/opt/kestrum/stationkeeper");
}

// Install and remove write below a machine root; the bus named here does not
// exist, as on a machine root without a service manager.
class SystemdUnitFileTest : public ::testing::Test {
 protected:
  // The bus is a socket path under the root that is never created, so every bus call fails.
  // Install and Uninstall must still work.
  SystemdUnitFileTest() : FControl(Folders(FRoot.Path()), "unix:path=" + (FRoot / "no-bus")) {}

  static TServiceDefinition Definition() {
    TServiceDefinition definition;
    definition.Name = kName;
    definition.DisplayName = "Kestrum Guard Service";
    definition.Description = "Controls this station for the lab server";
    // The space in the path makes ExecStart need quoting.
    definition.Executable = "/opt/Kestrum Inc/bin/stationkeeper";
    return definition;
  }

  TempRoot FRoot;
  TSystemdServiceControl FControl;
};

TEST_F(SystemdUnitFileTest, InstallWritesAndEnablesTheUnit) {
  // A first install without StopPostArguments must write no ExecStopPost line. Uninstalling then
  // lets the next Install with a stop-post argument go through.
  FControl.Install(Definition());
  EXPECT_EQ(FRoot.ReadFile("etc/systemd/system/KestrumStationKeeper.service").find("ExecStopPost"), std::string::npos);
  FControl.Uninstall("KestrumStationKeeper");
  auto definition = Definition();
  definition.StopPostArguments = {"-RELEASECONSOLE"};
  FControl.Install(definition);

  // Description joins DisplayName and Description with ": ". ExecStart quotes the path because of
  // its space. ExecStopPost repeats the quoted executable, followed by the stop-post arguments.
  EXPECT_EQ(FRoot.ReadFile("etc/systemd/system/KestrumStationKeeper.service"),
            "[Unit]\n"
            "Description=Kestrum Guard Service: Controls this station for the lab server\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "StartLimitIntervalSec=0\n"
            "\n[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/Kestrum Inc/bin/stationkeeper\"\n"
            "ExecStopPost=\"/opt/Kestrum Inc/bin/stationkeeper\" -RELEASECONSOLE\n"
            "Restart=on-failure\n"
            "RestartSec=60\n"
            "FileDescriptorStoreMax=4\n"
            "CapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_KILL CAP_SYS_TTY_CONFIG CAP_NET_ADMIN CAP_NET_RAW "
            "CAP_SYS_RESOURCE CAP_DAC_READ_SEARCH CAP_SYS_PTRACE CAP_CHOWN CAP_FOWNER CAP_DAC_OVERRIDE CAP_SYS_ADMIN "
            "CAP_NET_BIND_SERVICE CAP_AUDIT_WRITE\n"
            "LockPersonality=yes\n"
            "RestrictRealtime=yes\n"
            "SystemCallArchitectures=native\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
  struct stat info {};
  ASSERT_EQ(stat((FRoot / "etc/systemd/system/KestrumStationKeeper.service").c_str(), &info), 0);
  // The 07777 mask keeps the permission bits plus the setuid, setgid and sticky bits; only 0644
  // must remain.
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  // Enabling is a relative symlink in the wants folder. fs::exists follows the link, so the link
  // must also resolve to the unit file.
  const fs::path wants = FRoot / "etc/systemd/system/multi-user.target.wants/KestrumStationKeeper.service";
  ASSERT_TRUE(fs::is_symlink(wants));
  EXPECT_EQ(fs::read_symlink(wants), "../KestrumStationKeeper.service");
  EXPECT_TRUE(fs::exists(wants));

  // No bus exists here, so these answers come without the service manager, from what Install
  // wrote.
  EXPECT_TRUE(FControl.IsInstalled(kName));
  EXPECT_EQ(FControl.GetExecutable(kName), "/opt/Kestrum Inc/bin/stationkeeper");
  // No leftovers of the atomic write.
  EXPECT_EQ(std::distance(fs::directory_iterator(FRoot / "etc/systemd/system"), fs::directory_iterator()), 2);
}

TEST_F(SystemdUnitFileTest, InstallingTwiceAndRemovingTwiceGiveTheSystemTexts) {
  FControl.Install(Definition());
  const std::string first = FRoot.ReadFile("etc/systemd/system/KestrumStationKeeper.service");

  // A second install under the same name must be refused even with a different executable, and the
  // first file must stay byte for byte.
  auto changed = Definition();
  changed.Executable = "/usr/bin/other";
  try {
    FControl.Install(changed);
    ADD_FAILURE() << "installed twice";
  } catch (const PlatformError& error) {
    // The refusal carries this fixed text.
    EXPECT_STREQ(error.what(), "The specified service already exists.");
  }
  EXPECT_EQ(FRoot.ReadFile("etc/systemd/system/KestrumStationKeeper.service"), first);

  // Uninstall must remove both the unit file and the wants link.
  FControl.Uninstall(kName);
  EXPECT_FALSE(FRoot.Exists("etc/systemd/system/KestrumStationKeeper.service"));
  EXPECT_FALSE(fs::is_symlink(FRoot / "etc/systemd/system/multi-user.target.wants/KestrumStationKeeper.service"));
  EXPECT_FALSE(FControl.IsInstalled(kName));
  // Removing a second time must throw with its own fixed text rather than succeed silently.
  try {
    FControl.Uninstall(kName);
    ADD_FAILURE() << "removed twice";
  } catch (const PlatformError& error) {
    EXPECT_STREQ(error.what(), "The specified service does not exist as an installed service.");
  }
}

// The unit's lines, section by section: "[Service]Type" -> "notify"; a key
// given twice keeps its lines joined by "|".
std::map<std::string, std::string> UnitLines(const std::string& AText) {
  // Keys are the section header followed by the key. Lines before any header get an empty prefix.
  // Blank lines, and lines without '=', are skipped.
  std::map<std::string, std::string> lines;
  std::istringstream in(AText);
  std::string line;
  std::string section;
  while (std::getline(in, line)) {
    if (line.starts_with("[")) {
      section = line;
    } else if (const auto eq = line.find('='); eq != std::string::npos) {
      // For example, "RestartSec=60" under "[Service]" has eq = 10, giving the key
      // "[Service]RestartSec" with the value "60".
      std::string& value = lines[section + line.substr(0, eq)];
      // Two Wants lines "a" and "b" give "a|b". An empty first value looks like no value, so the
      // second one gets no separator.
      value += (value.empty() ? "" : "|") + line.substr(eq + 1);
    }
  }
  return lines;
}

// UnitFileText is static, so the text is checked without writing any file.
TEST(SystemdUnitText, OrdersRestartsStopsAndKeepsTheCommandSocket) {
  TServiceDefinition definition;
  definition.Name = kName;
  definition.DisplayName = "Kestrum Guard Service";
  definition.Executable = "/usr/lib/kestrum-guard/stationkeeper";
  definition.StopPostArguments = {"-RELEASECONSOLE"};
  const auto lines = UnitLines(TSystemdServiceControl::UnitFileText(definition));
  const std::pair<std::string, std::string> expected[] = {
      // The lab server is on the network.
      {"[Unit]After", "network-online.target"},
      {"[Unit]Wants", "network-online.target"},
      // Restarted after every failure, for ever, a minute later.
      {"[Unit]StartLimitIntervalSec", "0"},
      {"[Service]Type", "notify"},
      {"[Service]Restart", "on-failure"},
      {"[Service]RestartSec", "60"},
      // The console switch is released however the service ended.
      {"[Service]ExecStopPost", "\"/usr/lib/kestrum-guard/stationkeeper\" -RELEASECONSOLE"},
      // The command port's socket outlives the restart.
      {"[Service]FileDescriptorStoreMax", "4"},
      {"[Install]WantedBy", "multi-user.target"},
  };
  // Only the listed keys are checked; the text may hold other keys too.
  for (const auto& [key, value] : expected) {
    const auto it = lines.find(key);
    ASSERT_NE(it, lines.end()) << key;
    EXPECT_EQ(it->second, value) << key;
  }
}

TEST(SystemdUnitText, SandboxingLeavesTheSessionsProgramsTheirView) {
  TServiceDefinition definition;
  definition.Name = kName;
  definition.Executable = "/usr/lib/kestrum-guard/stationkeeper";
  const auto lines = UnitLines(TSystemdServiceControl::UnitFileText(definition));
  // Whatever the service starts inherits these: mount namespaces would show the
  // sessions' programs other home, temporary and runtime folders, and no new
  // privileges would stop every setuid program they run.
  for (const char* key : {"ProtectHome", "PrivateTmp", "ProtectSystem", "PrivateDevices", "NoNewPrivileges",
                          "ProtectKernelModules", "ProtectControlGroups", "ProtectHostname", "ProtectClock",
                          "PrivateUsers", "ReadOnlyPaths", "InaccessiblePaths"}) {
    // A count of 0 means that no [Service] line sets this key at all.
    EXPECT_EQ(lines.count(std::string("[Service]") + key), 0u) << key;
  }
  // The bounding set keeps every capability the service uses.
  const auto bounding = lines.find("[Service]CapabilityBoundingSet");
  ASSERT_NE(bounding, lines.end());
  std::set<std::string> capabilities;
  std::istringstream words(bounding->second);
  // Splits the value on whitespace into single capability names; the set ignores repeats.
  for (std::string word; words >> word;) capabilities.insert(word);
  for (const char* capability : {"CAP_SETUID", "CAP_SETGID", "CAP_KILL", "CAP_SYS_TTY_CONFIG", "CAP_NET_ADMIN",
                                 "CAP_SYS_RESOURCE", "CAP_DAC_READ_SEARCH", "CAP_SYS_PTRACE", "CAP_CHOWN",
                                 "CAP_FOWNER", "CAP_SYS_ADMIN"}) {
    EXPECT_EQ(capabilities.count(capability), 1u) << capability;
  }
  // And drops what it never uses.
  for (const char* capability : {"CAP_SYS_MODULE", "CAP_SYS_RAWIO", "CAP_SYS_BOOT", "CAP_SYS_TIME", "CAP_MKNOD",
                                 "CAP_SETFCAP", "CAP_BPF"}) {
    EXPECT_EQ(capabilities.count(capability), 0u) << capability;
  }
}

// The executable holds a double quote, a backslash and a percent sign. The description holds a
// newline and ends in a backslash.
TEST_F(SystemdUnitFileTest, TextsCannotChangeTheUnit) {
  auto definition = Definition();
  definition.Executable = "/opt/a \"quoted\" dir\\100%/stationkeeper";
  definition.Description = "first line\nExecStartPre=/bin/sh -c evil\\";
  definition.RestartDelaySeconds = 5;
  definition.AutoStart = false;
  FControl.Install(definition);

  const std::string text = FRoot.ReadFile("etc/systemd/system/KestrumStationKeeper.service");
  // The newline becomes a space and the trailing backslash is dropped. Otherwise systemd would
  // start a new line or continue the value onto the next line.
  EXPECT_NE(text.find("Description=Kestrum Guard Service: first line ExecStartPre=/bin/sh -c evil\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("\nExecStartPre"), std::string::npos);
  EXPECT_NE(text.find("ExecStart=\"/opt/a \\\"quoted\\\" dir\\\\100%%/stationkeeper\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("RestartSec=5\n"), std::string::npos);
  // GetExecutable must undo that escaping and give back the path exactly as it was defined.
  EXPECT_EQ(FControl.GetExecutable(kName), definition.Executable);
  // Not started at boot: no wants link.
  EXPECT_FALSE(FRoot.Exists("etc/systemd/system/multi-user.target.wants"));
}

TEST_F(SystemdUnitFileTest, RefusesWhatCannotBeWrittenSafely) {
  // The cases are: a name that climbs out of the folder, an empty name, a relative executable, an
  // executable holding "$", and one holding a newline.
  const std::pair<std::string, std::string> cases[] = {
      {"../../tmp/evil", "/opt/kestrum/stationkeeper"},
      {"", "/opt/kestrum/stationkeeper"},
      {kName, "stationkeeper"},
      {kName, "/opt/$HOME/stationkeeper"},
      {kName, "/opt/kestrum/station\nkeeper"},
  };
  for (const auto& [name, executable] : cases) {
    SCOPED_TRACE(name + " " + executable);
    auto definition = Definition();
    definition.Name = name;
    definition.Executable = executable;
    EXPECT_THROW(FControl.Install(definition), PlatformError);
  }
  // No case may leave a unit file behind, and the climbing name must not have created a "tmp"
  // folder under the root.
  EXPECT_FALSE(FRoot.Exists("etc/systemd/system/KestrumStationKeeper.service"));
  EXPECT_FALSE(FRoot.Exists("tmp"));
  // Uninstall applies the same name check as Install.
  EXPECT_THROW(FControl.Uninstall("../../etc/passwd"), PlatformError);
}

// With the unit file installed but no bus, there is no status and the start fails.
TEST_F(SystemdUnitFileTest, StatusNeedsTheServiceManager) {
  FControl.Install(Definition());
  EXPECT_FALSE(FControl.QueryStatus(kName).has_value());
  EXPECT_FALSE(FControl.RequestStart(kName));
}

// sd_notify's datagrams to a socket standing in for systemd's.
class NotifySocket {
 public:
  // Binds a datagram socket at the path, points NOTIFY_SOCKET at it, and saves the earlier value
  // for the destructor.
  explicit NotifySocket(const std::string& path) : FPath(path) {
    FSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed first and copy takes at most size - 1 bytes, so sun_path keeps a
    // terminating zero.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    // A failed bind is recorded as a test failure, but construction goes on.
    EXPECT_EQ(bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const char* previous = getenv("NOTIFY_SOCKET");
    FPrevious = previous ? std::optional<std::string>(previous) : std::nullopt;
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  // Restores the environment, because later checks test whether NOTIFY_SOCKET is unset.
  ~NotifySocket() {
    if (FPrevious) {
      setenv("NOTIFY_SOCKET", FPrevious->c_str(), 1);
    } else {
      unsetenv("NOTIFY_SOCKET");
    }
    close(FSocket);
  }
  std::string Receive() {
    char buffer[4096];
    // MSG_DONTWAIT returns at once, so an empty string means nothing was sent; a zero-length
    // datagram also reads as empty.
    const ssize_t count = recv(FSocket, buffer, sizeof buffer, MSG_DONTWAIT);
    return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : std::string();
  }
  // One datagram and the descriptor it carries (-1: none), which the caller closes.
  std::pair<std::string, int> ReceiveWithDescriptor() {
    char buffer[4096];
    iovec data{buffer, sizeof buffer};
    // Room for exactly one descriptor's control message, aligned as cmsghdr needs.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC marks any received descriptor close-on-exec.
    const ssize_t count = recvmsg(FSocket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (count <= 0) return {std::string(), -1};
    int descriptor = -1;
    // Walks every control message. A later SCM_RIGHTS message overwrites an earlier one, and only
    // the first descriptor in each is copied.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&descriptor, CMSG_DATA(header), sizeof descriptor);
      }
    }
    return {std::string(buffer, static_cast<std::size_t>(count)), descriptor};
  }

 private:
  std::string FPath;
  int FSocket = -1;
  // Empty when NOTIFY_SOCKET was unset before; the destructor then unsets it again.
  std::optional<std::string> FPrevious;
};

// Starting sends only STATUS, Running adds READY=1, and Stopping adds STOPPING=1. "%s" must arrive
// as written, and the newline becomes a space, so MAINPID=1 stays part of the status text.
TEST_F(SystemdUnitFileTest, ReportsStatusToTheServiceManager) {
  NotifySocket manager(FRoot / "notify");
  FControl.ReportStatus(TServiceState::StartPending, "Starting: 100% %s");
  EXPECT_EQ(manager.Receive(), "STATUS=Starting: 100% %s");
  FControl.ReportStatus(TServiceState::Running, "Running\nMAINPID=1");
  EXPECT_EQ(manager.Receive(), "READY=1\nSTATUS=Running MAINPID=1");
  FControl.ReportStatus(TServiceState::StopPending, "Stopping");
  EXPECT_EQ(manager.Receive(), "STOPPING=1\nSTATUS=Stopping");
}

TEST_F(SystemdUnitFileTest, KeepsAListenerInTheDescriptorStore) {
  TLoopbackListener listener;
  {
    NotifySocket manager(FRoot / "notify");
    // Two datagrams are expected in order: FDSTOREREMOVE without a descriptor, then FDSTORE
    // carrying the listener.
    EXPECT_TRUE(FControl.KeepListener("command-port", listener.Descriptor()));
    // What was kept before under the name goes first: one socket per name.
    EXPECT_EQ(manager.ReceiveWithDescriptor(), std::make_pair(std::string("FDSTOREREMOVE=1\nFDNAME=command-port"), -1));
    const auto [text, descriptor] = manager.ReceiveWithDescriptor();
    EXPECT_EQ(text, "FDSTORE=1\nFDNAME=command-port");
    ASSERT_GE(descriptor, 0);
    // The received descriptor is a new descriptor for the same listening socket, so it reports the
    // listener's port.
    EXPECT_EQ(ListeningTcpPort(descriptor), listener.Port());
    // The caller owns the received descriptor and closes it here.
    close(descriptor);

    // Names the store cannot hold are refused, and nothing is sent.
    for (const char* name : {"", "command:port", "command\nport"}) {
      EXPECT_FALSE(FControl.KeepListener(name, listener.Descriptor())) << name;
    }
    // An empty string means no datagram was queued by the refused names.
    EXPECT_EQ(manager.Receive(), "");
  }
  // Not run by a service manager: nothing keeps it.
  if (getenv("NOTIFY_SOCKET") == nullptr) {
    EXPECT_FALSE(FControl.KeepListener("command-port", listener.Descriptor()));
  }
}

// A restarted service, in a child process of its own: the kept socket on
// descriptor 3 as systemd hands it over (LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES).
// The child's exit code says what it found.
int TakeBackInAChild(int ASocket, int AAskedPort, const std::string& ANotify) {
  // Forked, so the environment changes and descriptor 3 do not touch the test process.
  const pid_t child = fork();
  if (child == 0) {
    // Passed descriptors start at 3, so the socket is placed there; exit code 10 if that fails.
    if (dup2(ASocket, 3) != 3) _exit(10);
    setenv("LISTEN_FDS", "1", 1);
    // LISTEN_PID must equal this process's own pid for the handover to apply to it.
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDNAMES", "command-port", 1);
    setenv("NOTIFY_SOCKET", ANotify.c_str(), 1);
    // Both paths are nonexistent; only the environment handover is used here.
    TSystemdServiceControl control(Folders("/nonexistent"), "unix:path=/nonexistent");
    // A name that is not in LISTEN_FDNAMES must give nothing (exit 11).
    if (control.TakeKeptListener("other-port", AAskedPort)) _exit(11);
    const auto taken = control.TakeKeptListener("command-port", AAskedPort);
    // The variables are gone: no program the service starts sees them.
    if (getenv("LISTEN_FDS") != nullptr || getenv("LISTEN_PID") != nullptr) _exit(12);
    // Taken once only.
    if (control.TakeKeptListener("command-port", AAskedPort)) _exit(13);
    // When nothing was taken, F_GETFD returning -1 shows that descriptor 3 was closed (exit 1); if
    // it is still open, exit 14.
    if (!taken) _exit(fcntl(3, F_GETFD) == -1 ? 1 : 14);
    // A taken listener must be descriptor 3 itself, listening on the asked port.
    if (*taken != 3 || ListeningTcpPort(*taken) != AAskedPort) _exit(15);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // 100 stands for a child that did not exit normally, such as one ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(SystemdUnitFileTest, TakesTheKeptListenerBackOnlyOnItsPort) {
  TLoopbackListener kept;
  NotifySocket manager(FRoot / "notify");
  // The same port: handed over as it is.
  EXPECT_EQ(TakeBackInAChild(kept.Descriptor(), kept.Port(), FRoot / "notify"), 0);
  EXPECT_EQ(manager.Receive(), "");
  // The port changed ("listener_port"): closed and dropped from the store, so
  // the caller binds the new one.
  const int otherPort = kept.Port() == 65535 ? 1024 : kept.Port() + 1;
  EXPECT_EQ(TakeBackInAChild(kept.Descriptor(), otherPort, FRoot / "notify"), 1);
  // On a changed port the child closes descriptor 3 and removes the name from the store.
  EXPECT_EQ(manager.Receive(), "FDSTOREREMOVE=1\nFDNAME=command-port");
}

TEST(SystemdNotifyTest, ReportingOutsideTheServiceManagerIsHarmless) {
  const char* previous = getenv("NOTIFY_SOCKET");
  // Sending to a real service manager here would change a running unit's status, so the test is
  // skipped.
  if (previous) GTEST_SKIP() << "running under a service manager";
  TempRoot root;
  // An empty bus address and no NOTIFY_SOCKET; the calls below must return without throwing.
  TSystemdServiceControl control(Folders(root.Path()), "");
  control.ReportStatus(TServiceState::Running, "Running");
  control.ReportStatus(TServiceState::Stopped, "Stopped");
}

}  // namespace
}  // namespace kestrum::platform

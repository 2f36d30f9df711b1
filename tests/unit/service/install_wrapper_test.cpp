// The install wrapper: the installer's command for each kind, the program run
// on real script installers (".ok" only after a success), and its transient
// unit as systemd is asked for it (python3-dbusmock's systemd on a private bus).
#include "service/update_wrapper/install_wrapper.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/linux/systemd_service_control.h"
#include "tests/support/child_process.h"
#include "tests/support/dbus_mock.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using testing::TDBusMock;
using testing::TempRoot;

// InstallerCommand picks the command from the extension. ".deb" gives dpkg -i with the path, and
// ".sh" gives /bin/sh with the path. Any other extension, or ".deb" with no name before the dot,
// gives an empty vector, meaning no installer kind.
TEST(InstallWrapperTest, EachInstallerKindHasItsFixedCommand) {
  EXPECT_EQ(InstallerCommand("/u/kestrum-9.3.deb"), (std::vector<std::string>{"/usr/bin/dpkg", "-i", "/u/kestrum-9.3.deb"}));
  EXPECT_EQ(InstallerCommand("/u/kestrum-9.3.sh"), (std::vector<std::string>{"/bin/sh", "/u/kestrum-9.3.sh"}));
  EXPECT_TRUE(InstallerCommand("/u/setup-9.3.exe").empty());
  EXPECT_TRUE(InstallerCommand("/u/.deb").empty());
}

TEST(InstallWrapperTest, APackageIsGivenToDpkgAndConfirmedOnlyWhenDpkgSucceeds) {
  TempRoot root;
  // The .start marker holds the update id and the installer's name; the .ok written after a
  // success must carry the same lines.
  root.WriteFile("Update/kestrum-9.3.start", "upd-9\nkestrum-9.3.deb");
  root.WriteFile("Update/kestrum-9.3.deb", "package");
  // The failing code runs first, so no .ok exists yet when it is checked; the success then has to
  // create one.
  for (const int exitCode : {1, 0}) {
    std::ostringstream log;
    std::vector<platform::TLaunchRequest> runs;
    // The fake Run records each launch and reports a started process with the loop's exit code and
    // some standard output.
    TInstallWrapperContext context{.Run = [&](const platform::TLaunchRequest& ARequest) {
                                     runs.push_back(ARequest);
                                     return platform::TCapturedRun{true, exitCode, "dpkg says hello\n", ""};
                                   },
                                   .Log = log};
    // Any nonzero dpkg code gives 1 and zero gives 0; the captured log is printed when this fails.
    EXPECT_EQ(RunInstallWrapper(root / "Update/kestrum-9.3.deb", context), exitCode == 0 ? 0 : 1) << log.str();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Program, "/usr/bin/dpkg");
    EXPECT_EQ(runs[0].Arguments, (std::vector<std::string>{"-i", root / "Update/kestrum-9.3.deb"}));
    // The installer is launched with no session id.
    EXPECT_FALSE(runs[0].SessionId.has_value());
    // dpkg's standard output must be copied into the wrapper's log.
    EXPECT_NE(log.str().find("dpkg says hello"), std::string::npos);
    EXPECT_EQ(root.Exists("Update/kestrum-9.3.ok"), exitCode == 0);
  }
  // After the success the .ok holds the .start marker's text unchanged.
  EXPECT_EQ(root.ReadFile("Update/kestrum-9.3.ok"), "upd-9\nkestrum-9.3.deb");
}

// One row of the table run against the built kestrum-install program; ExitCode is the program's
// expected exit code and Confirmed whether a .ok must exist afterwards.
struct TProgramCase {
  const char* Name;
  std::string Script;       // empty: no installer written
  bool WithStartMarker;
  std::string Installer;    // its name in the update folder
  int ExitCode;
  bool Confirmed;
};

// gtest prints a failing case by its Name instead of dumping the struct's bytes.
void PrintTo(const TProgramCase& c, std::ostream* os) { *os << c.Name; }

class InstallWrapperProgramTest : public ::testing::TestWithParam<TProgramCase> {};

TEST_P(InstallWrapperProgramTest, RunsTheScriptAndConfirmsOnlyASuccess) {
  const TProgramCase& c = GetParam();
  TempRoot root;
  const std::string folder = root / "Update";
  root.WriteFile("Update/" + c.Installer, c.Script + "\n");
  // The stem ends at the last dot: "kestrum-9.3.sh" gives "kestrum-9.3", so the dot inside the
  // version stays.
  const std::string stem = c.Installer.substr(0, c.Installer.rfind('.'));
  if (c.WithStartMarker) root.WriteFile("Update/" + stem + ".start", "upd-9\n" + c.Installer);
  // The scripts touch the file named by MARK. KESTRUM_ROOT points the program at the temporary
  // tree, and the child's output goes to out.txt.
  const auto [code, output] = testing::ChildProcess::Run(
      testing::BuiltProgram("kestrum-install"), {folder + "/" + c.Installer},
      {{"KESTRUM_ROOT", root.Path()}, {"KESTRUM_PLATFORM", "linux"}, {"MARK", root / "ran"}}, root / "out.txt");
  EXPECT_EQ(code, c.ExitCode) << output;
  EXPECT_EQ(root.Exists("Update/" + stem + ".ok"), c.Confirmed) << output;
  if (c.Confirmed) {
    EXPECT_EQ(root.ReadFile("Update/" + stem + ".ok"), "upd-9\n" + c.Installer);
  }
}

// A success gives 0 and a .ok. A script exiting 3 gives 1 and no .ok. A missing .start marker or
// an unknown installer kind gives 2 before anything is confirmed.
INSTANTIATE_TEST_SUITE_P(
    Table, InstallWrapperProgramTest,
    ::testing::Values(TProgramCase{"ScriptThatSucceeds", "touch \"$MARK\"", true, "kestrum-9.3.sh", 0, true},
                      TProgramCase{"ScriptThatFails", "touch \"$MARK\"; exit 3", true, "kestrum-9.3.sh", 1, false},
                      TProgramCase{"NoStartMarker", "touch \"$MARK\"", false, "kestrum-9.3.sh", 2, false},
                      TProgramCase{"NoInstallerKind", "touch \"$MARK\"", true, "setup-9.3.exe", 2, false}),
    [](const ::testing::TestParamInfo<TProgramCase>& info) { return std::string(info.param.Name); });

TEST(InstallWrapperProgramTest, ALeftoverConfirmationIsNotTakenForThisRun) {
  TempRoot root;
  root.WriteFile("Update/kestrum-9.3.sh", "exit 1\n");
  root.WriteFile("Update/kestrum-9.3.start", "upd-9\nkestrum-9.3.sh");
  // The .ok left from update upd-8 has this installer's stem, so a wrapper that only checked for
  // its presence would wrongly report success.
  root.WriteFile("Update/kestrum-9.3.ok", "upd-8\nkestrum-9.3.sh");
  const auto [code, output] = testing::ChildProcess::Run(testing::BuiltProgram("kestrum-install"),
                                                         {root / "Update/kestrum-9.3.sh"},
                                                         {{"KESTRUM_ROOT", root.Path()}}, root / "out.txt");
  EXPECT_EQ(code, 1) << output;
  // The leftover .ok is gone after the failed run, so it cannot stand as confirmation.
  EXPECT_FALSE(root.Exists("Update/kestrum-9.3.ok"));
}

TEST(InstallWrapperUnitTest, SystemdIsAskedForATransientUnitRunningTheWrapper) {
  // The test is skipped, naming the missing tools, when the D-Bus mock cannot be started.
  if (const auto missing = TDBusMock::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  TempRoot root;
  TDBusMock mock("systemd");
  // The service control talks to the mock's private bus address, not the system bus.
  platform::TSystemdServiceControl control(platform::Folders(root.Path()), mock.Address());
  // The installer path contains a space, to prove the argument vector reaches systemd whole rather
  // than split.
  platform::TTransientUnit unit{"kestrum-install-1-1", "Kestrum Guard update",
                                {"/opt/kestrum/kestrum-install", "/var/lib/x/Update/kestrum 9.3.deb"}};
  const auto result = control.StartTransient(unit);
  ASSERT_TRUE(result) << result.Error << mock.Log();
  const auto calls = mock.MethodCalls("/org/freedesktop/systemd1", "StartTransientUnit");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_GE(calls[0].size(), 2u);
  // The unit name given is extended with ".service", and the job mode must be "fail".
  EXPECT_EQ(calls[0][0], "kestrum-install-1-1.service");
  EXPECT_EQ(calls[0][1], "fail");
  // The properties as the mock logged them: the argument vector whole, the program first.
  const std::string log = mock.Log();
  EXPECT_NE(log.find("ExecStart"), std::string::npos) << log;
  EXPECT_NE(log.find("/opt/kestrum/kestrum-install"), std::string::npos) << log;
  EXPECT_NE(log.find("kestrum 9.3.deb"), std::string::npos) << log;
  // Each property value must appear in the mock's log: ExecStart, both arguments and
  // "inactive-or-failed".
  EXPECT_NE(log.find("inactive-or-failed"), std::string::npos) << log;

  // A program that is no full path, or a bad unit name, never reaches the manager.
  EXPECT_FALSE(control.StartTransient({"kestrum-install-2", "", {"kestrum-install", "x.deb"}}));
  // A unit name with a path part is refused the same way.
  EXPECT_FALSE(control.StartTransient({"../evil", "", {"/opt/kestrum/kestrum-install", "x.deb"}}));
  // The count is still 1, so neither refused request reached the bus.
  EXPECT_EQ(mock.MethodCalls("/org/freedesktop/systemd1", "StartTransientUnit").size(), 1u);
}

}  // namespace
}  // namespace kestrum

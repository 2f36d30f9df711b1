// The packaged desktop entry and polkit policy of kestrum-manager, checked as
// files (no polkit daemon runs here): the policy against polkit's own DTD, the
// desktop entry against the one the tool writes itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "manager/control_panel.h"

namespace kestrum {
namespace {

constexpr const char* kDtd = "/usr/share/polkit-1/policyconfig-1.dtd";

std::string ReadAll(const std::string& APath) {
  std::ifstream file(APath);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(ManagerPackaging, ThePolicyIsValidAndNamesTheInstalledProgram) {
  const std::string policy = std::string(KESTRUM_PACKAGING_DIR) + "/com.kestrum.guard.manager.policy";
  const std::string text = ReadAll(policy);
  ASSERT_FALSE(text.empty()) << policy;
  EXPECT_NE(text.find("<action id=\"com.kestrum.guard.manager\">"), std::string::npos);
  EXPECT_NE(text.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" +
                      std::string(KESTRUM_MANAGER_INSTALL_PATH) + "</annotate>"),
            std::string::npos);
  EXPECT_NE(text.find("<annotate key=\"org.freedesktop.policykit.exec.allow_gui\">true</annotate>"), std::string::npos);
  // Only an administrator, and only at the station's own active seat.
  EXPECT_NE(text.find("<allow_any>no</allow_any>"), std::string::npos);
  EXPECT_NE(text.find("<allow_inactive>no</allow_inactive>"), std::string::npos);
  EXPECT_NE(text.find("<allow_active>auth_admin</allow_active>"), std::string::npos);

  if (!std::filesystem::exists(kDtd) || std::system("command -v xmllint >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "xmllint or polkit's DTD is missing";
  }
  const std::string command =
      std::string("xmllint --noout --nonet --dtdvalid ") + kDtd + " '" + policy + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(ManagerPackaging, ThePackagedEntryIsTheOneTheToolWrites) {
  const std::string entry = ReadAll(std::string(KESTRUM_PACKAGING_DIR) + "/kestrum-manager.desktop");
  EXPECT_EQ(entry, TControlPanel::EntryText(KESTRUM_MANAGER_INSTALL_PATH));
}

// kestrum-manager loads libauthorize.so from its own folder, and application
// control spares what lies there: it is installed with the other programs, and
// the shell's link is not what pkexec is allowed to run.
TEST(ManagerPackaging, TheEntryAndPolicyNameTheProgramFolder) {
  const std::string path = KESTRUM_MANAGER_INSTALL_PATH;
  EXPECT_EQ(path, std::string(KESTRUM_PROGRAM_FOLDER) + "/kestrum-manager");
  for (const char* folder : {"/bin/", "/sbin/", "/usr/bin/", "/usr/sbin/", "/usr/local/bin/"}) {
    EXPECT_FALSE(path.starts_with(folder)) << path;
  }
  EXPECT_NE(ReadAll(std::string(KESTRUM_PACKAGING_DIR) + "/kestrum-manager.desktop").find("Exec=pkexec " + path + "\n"),
            std::string::npos);
}

TEST(ManagerPackaging, ProgramPathsAreQuotedForTheExecLine) {
  EXPECT_NE(TControlPanel::EntryText("/opt/Kestrum Inc/bin/kestrum-manager")
                .find("Exec=pkexec \"/opt/Kestrum Inc/bin/kestrum-manager\"\n"),
            std::string::npos);
  EXPECT_NE(TControlPanel::EntryText("/opt/a\"b$c%d/kestrum-manager").find("Exec=pkexec \"/opt/a\\\\\"b\\\\$c%%d/kestrum-manager\"\n"),
            std::string::npos)
      << TControlPanel::EntryText("/opt/a\"b$c%d/kestrum-manager");
}

}  // namespace
}  // namespace kestrum

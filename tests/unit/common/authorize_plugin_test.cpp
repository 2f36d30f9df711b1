// The authorization plug-in's flags over a real plug-in, a refused one and none.
#include "common/authorize_plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/folders.h"
#include "platform/linux/dl_plugin_loader.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

using TFlagMethod = bool (TAuthorizePlugin::*)() const;

// Pairs one flag accessor with a name for failure messages and the answer expected from the test
// plug-in.
struct TFlagCase {
  const char* Name;
  TFlagMethod Method;
  bool Expected;  // what the test plug-in answers
};

// The last entry expects false even from the loaded plug-in, because that library does not export
// it.
const TFlagCase FlagCases[] = {
    {"UseInternalAuthorization", &TAuthorizePlugin::UseInternalAuthorization, true},
    {"LocalAdminAutoUnlockScreen", &TAuthorizePlugin::LocalAdminAutoUnlockScreen, false},
    {"NoImmediateLoginForVista", &TAuthorizePlugin::NoImmediateLoginForVista, true},
    {"ShowLoginFormImmediate", &TAuthorizePlugin::ShowLoginFormImmediate, false},
    {"LogoutAfterSleepMode", &TAuthorizePlugin::LogoutAfterSleepMode, true},
    {"EnableAccessibilityShortcuts (not exported)", &TAuthorizePlugin::EnableAccessibilityShortcuts, false},
};

class AuthorizePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Diagnostics are collected in FReports so that tests can count them; TearDown removes the
    // sink again.
    platform::SetDiagnosticSink([this](std::string_view text) { FReports.emplace_back(text); });
    fs::create_directories(FFolder);
    // The folder mode is set explicitly so that it does not depend on the umask; only the file's
    // mode varies between tests.
    ASSERT_EQ(chmod(FFolder.c_str(), 0755), 0);
  }
  void TearDown() override { platform::SetDiagnosticSink(nullptr); }

  void Install(mode_t mode = 0644) {
    // copy_file without options throws if the target exists, so each test installs at most once
    // into FFolder.
    fs::copy_file(KESTRUM_TEST_PLUGIN, FPath);
    ASSERT_EQ(chmod(FPath.c_str(), mode), 0);
  }
  // The tests' own uid stands for root, so that they also run unprivileged.
  TAuthorizePlugin Open() {
    return TAuthorizePlugin(FPath, std::make_unique<platform::TDlPluginLoader>(geteuid()));
  }
  void ExpectAllFalse(const TAuthorizePlugin& plugin) {
    // Each accessor is called through its member pointer, and the flag's name is printed when it
    // fails.
    for (const auto& flag : FlagCases) EXPECT_FALSE((plugin.*flag.Method)()) << flag.Name;
    // The optional results are nullopt when there is no answer, which is the case for an absent or
    // refused plug-in.
    EXPECT_EQ(plugin.DoPostLoginAction("7 alice"), std::nullopt);
    EXPECT_EQ(plugin.LogoffButtonAction(), std::nullopt);
    EXPECT_EQ(plugin.LoginLogo(), std::nullopt);
  }

  testing::TempRoot FRoot;
  // Members initialise in declaration order, so FRoot exists before FFolder and FPath are derived
  // from it.
  const std::string FFolder = FRoot / "opt/kestrum";
  const std::string FPath = FFolder + "/libauthorize.so";
  std::vector<std::string> FReports;
};

TEST_F(AuthorizePluginTest, FlagsAreTheExportsAnswers) {
  Install();
  const TAuthorizePlugin plugin = Open();
  EXPECT_TRUE(plugin.IsPresent());
  ASSERT_TRUE(plugin.IsLoaded());
  for (const auto& flag : FlagCases) EXPECT_EQ((plugin.*flag.Method)(), flag.Expected) << flag.Name;
  // A plug-in that loads normally produces no diagnostic.
  EXPECT_TRUE(FReports.empty());
}

TEST_F(AuthorizePluginTest, PostLoginActionReceivesTheText) {
  Install();
  const TAuthorizePlugin plugin = Open();
  // The same loaded plug-in answers according to the text it receives: true for "7 alice", false
  // for "8 bob".
  EXPECT_EQ(plugin.DoPostLoginAction("7 alice"), true);
  EXPECT_EQ(plugin.DoPostLoginAction("8 bob"), false);
}

// The first plug-in lacks these exports, the second has only them.
TEST_F(AuthorizePluginTest, LogoffActionAndLoginLogoAreThePluginsWhenExported) {
  Install();
  const TAuthorizePlugin without = Open();
  ASSERT_TRUE(without.IsLoaded());
  EXPECT_EQ(without.LogoffButtonAction(), std::nullopt);
  EXPECT_EQ(without.LoginLogo(), std::nullopt);

  // Another folder: the loader would take a path it has loaded for the same library.
  const std::string other = FRoot / "opt/other";
  fs::create_directories(other);
  ASSERT_EQ(chmod(other.c_str(), 0755), 0);
  fs::copy_file(KESTRUM_TEST_LOGIN_PLUGIN, other + "/libauthorize.so");
  // Built directly rather than through Open(), because the path lies in the second folder.
  const TAuthorizePlugin with(other + "/libauthorize.so", std::make_unique<platform::TDlPluginLoader>(geteuid()));
  ASSERT_TRUE(with.IsLoaded());
  // The login plug-in exports a logoff action and answers 2.
  EXPECT_EQ(with.LogoffButtonAction(), 2);
  const std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The logo is compared byte for byte with the eight bytes the login plug-in returns.
  EXPECT_EQ(with.LoginLogo(), png);
  // That plug-in has no post-login export, so the answer is nullopt rather than false.
  EXPECT_EQ(with.DoPostLoginAction("7 alice"), std::nullopt);
  EXPECT_FALSE(with.ShowLoginFormImmediate());
}

TEST_F(AuthorizePluginTest, WithoutThePluginEverythingIsFalseAndNothingIsReported) {
  // Nothing is installed, so the file does not exist at FPath.
  const TAuthorizePlugin plugin = Open();
  EXPECT_FALSE(plugin.IsPresent());
  EXPECT_FALSE(plugin.IsLoaded());
  ExpectAllFalse(plugin);
  EXPECT_TRUE(FReports.empty());
}

// Custom logon stays on (the file is there), but an untrusted plug-in's code never runs.
TEST_F(AuthorizePluginTest, RefusedPluginIsPresentButAnswersFalse) {
  // A world-writable 0666 file is present but is not loaded.
  Install(0666);
  const TAuthorizePlugin plugin = Open();
  EXPECT_TRUE(plugin.IsPresent());
  EXPECT_FALSE(plugin.IsLoaded());
  ExpectAllFalse(plugin);
  // The refusal produces exactly one diagnostic.
  EXPECT_EQ(FReports.size(), 1u);
}

TEST_F(AuthorizePluginTest, ByDefaultThePluginLiesBesideTheProgram) {
  // A default-constructed plug-in looks beside the program. The expected path joins
  // ProgramFolder() without a slash, so it relies on that folder ending in one.
  const TAuthorizePlugin plugin;
  EXPECT_EQ(plugin.Path(), platform::Folders::ProgramFolder() + "libauthorize.so");
  EXPECT_FALSE(plugin.IsPresent());
  ExpectAllFalse(plugin);
}

}  // namespace
}  // namespace kestrum

// The shipped plug-in libauthorize.so, loaded as the service and StationDesk
// load it: its answers from a configuration table, a configuration it must not
// trust, the login logo, the post-login program, and the shared custom-login
// account with its autologin, made and removed in a machine root of the test's.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/authorize_plugin.h"
#include "platform/diagnostics.h"
#include "platform/linux/dl_plugin_loader.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// These paths are relative to the machine root that the plug-in is pointed at through
// KESTRUM_ROOT.
constexpr const char* kConfig = "etc/kestrum/authorize.conf";
constexpr const char* kIni = "var/lib/Kestrum Inc/Kestrum Guard/Autologon.ini";
constexpr const char* kDropIn = "etc/lightdm/lightdm.conf.d/50-kestrum-autologin.conf";
// The text opens with a picture header followed by plain text, and the plug-in accepts it as a
// picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "not really a picture";

using TFlagMethod = bool (TAuthorizePlugin::*)() const;
// The order fixes the meaning of TConfigCase::Flags and of the vector that Flags() returns.
const TFlagMethod kFlags[] = {
    &TAuthorizePlugin::UseInternalAuthorization, &TAuthorizePlugin::LocalAdminAutoUnlockScreen,
    &TAuthorizePlugin::NoImmediateLoginForVista, &TAuthorizePlugin::ShowLoginFormImmediate,
    &TAuthorizePlugin::LogoutAfterSleepMode,     &TAuthorizePlugin::EnableAccessibilityShortcuts,
};

class ShippedPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests are skipped for a non-root user: the plug-in trusts only root's files, and some
    // tests chown files and make accounts.
    if (geteuid() != 0) GTEST_SKIP() << "the plug-in trusts only root's files";
    // The third argument 1 overwrites any earlier value, so the plug-in's absolute paths resolve
    // inside this test's root.
    setenv("KESTRUM_ROOT", FRoot.Path().c_str(), 1);
    platform::SetDiagnosticSink([](std::string_view) {});
    fs::create_directories(FRoot / "opt/kestrum");
    // The built library is copied under the root and set to 0644, so root owns it and neither the
    // group nor others can write it.
    fs::copy_file(KESTRUM_SHIPPED_PLUGIN, FPath);
    chmod(FPath.c_str(), 0644);
  }
  void TearDown() override {
    platform::SetDiagnosticSink(nullptr);
    unsetenv("KESTRUM_ROOT");
  }
  void WriteConfig(const std::string& AText, mode_t AMode = 0640) {
    FRoot.WriteFile(kConfig, AText);
    // The default mode 0640 keeps the file unwritable by group and others, which the trust checks
    // require.
    ASSERT_EQ(chmod((FRoot / kConfig).c_str(), AMode), 0);
  }
  TAuthorizePlugin Open() { return TAuthorizePlugin(FPath, std::make_unique<platform::TDlPluginLoader>(0)); }
  // Loads a new plug-in each call so it reads the current configuration, then calls each flag
  // method in kFlags order.
  std::vector<bool> Flags() {
    const TAuthorizePlugin plugin = Open();
    EXPECT_TRUE(plugin.IsLoaded());
    std::vector<bool> flags;
    for (const auto flag : kFlags) flags.push_back((plugin.*flag)());
    return flags;
  }
  // An export the host looks up itself.
  template <class TFunction>
  TFunction* Export(const char* AName) {
    // The library is loaded once and kept in FLibrary, so every export comes from one handle and
    // state the plug-in keeps between calls (such as the logo buffer) persists.
    if (!FLibrary) FLibrary = platform::TDlPluginLoader(0).Load(FPath);
    // Gives nullptr when loading failed, so the callers' null checks catch a library that did not
    // load.
    return FLibrary ? reinterpret_cast<TFunction*>(FLibrary->Symbol(AName)) : nullptr;
  }

  testing::TempRoot FRoot;
  const std::string FPath = FRoot / "opt/kestrum/libauthorize.so";
  std::unique_ptr<platform::IPluginLibrary> FLibrary;
};

struct TConfigCase {
  const char* Name;
  const char* Text;
  std::vector<bool> Flags;  // in the order of kFlags
  int LogoffAction;
};

TEST_F(ShippedPluginTest, AnswersFollowTheConfigurationTable) {
  // Values true, yes, 1, on and TRUE switch a flag on. LogoffButtonAction maps shutdown to 2 and
  // restart to 1, with names matched without case; anything else leaves 0.
  const TConfigCase cases[] = {
      {"empty", "", {false, false, false, false, false, false}, 0},
      {"every flag on", "UseInternalAuthorization = true\nLocalAdminAutoUnlockScreen=yes\n"
       "NoImmediateLoginForVista = 1\nShowLoginFormImmediate = on\nLogoutAfterSleepMode = TRUE\n"
       "EnableAccessibilityShortcuts = true\nLogoffButtonAction = shutdown\n",
       {true, true, true, true, true, true}, 2},
      {"names without case, comments, blanks", "# lab 2\n  logoutaftersleepmode\t=\ttrue  # after sleep\n\n"
       "LOGOFFBUTTONACTION = Restart\n",
       {false, false, false, false, true, false}, 1},
      {"a line not understood changes nothing", "ShowLoginFormImmediate = maybe\nLocalAdminAutoUnlockScreen = true\n"
       "LogoffButtonAction = reboot\nNoSuchName = true\njust words\n",
       {false, true, false, false, false, false}, 0},
      {"the last line wins", "UseInternalAuthorization = true\nUseInternalAuthorization = false\n",
       {false, false, false, false, false, false}, 0},
  };
  // The function is looked up once through the cached handle and still follows each rewritten
  // file, so it reads the configuration on each call.
  auto* logoffAction = Export<int()>("LogoffButtonAction");
  ASSERT_NE(logoffAction, nullptr);
  for (const auto& c : cases) {
    WriteConfig(c.Text);
    EXPECT_EQ(Flags(), c.Flags) << c.Name;
    EXPECT_EQ(logoffAction(), c.LogoffAction) << c.Name;
  }
}

TEST_F(ShippedPluginTest, EveryExportIsThere) {
  for (const char* name : {"UseInternalAuthorization", "LocalAdminAutoUnlockScreen", "NoImmediateLoginForVista",
                           "ShowLoginFormImmediate", "LogoutAfterSleepMode", "EnableAccessibilityShortcuts",
                           "DoPostLoginAction", "LogoffButtonAction", "LoginLogo", "RegisterUser",
                           "UnRegisterUser"}) {
    // Export<void> only checks that the symbol resolves.
    EXPECT_NE(Export<void>(name), nullptr) << name;
  }
}

struct TUntrusted {
  const char* Name;
  std::function<void(const std::string& APath)> Spoil;
};

// Whoever may write the file could switch custom logon's flags: such a file is ignored.
TEST_F(ShippedPluginTest, UntrustedConfigurationIsIgnored) {
  // Each spoiler turns a trusted file into one the plug-in must ignore. The chown gives the file
  // an owner other than root.
  const TUntrusted cases[] = {
      {"missing", [](const std::string& p) { fs::remove(p); }},
      {"writable by others", [](const std::string& p) { chmod(p.c_str(), 0646); }},
      {"writable by the group", [](const std::string& p) { chmod(p.c_str(), 0660); }},
      {"owned by another user", [](const std::string& p) { ASSERT_EQ(chown(p.c_str(), 65534, 0), 0); }},
      {"a symbolic link", [](const std::string& p) {
         fs::rename(p, p + ".real");
         fs::create_symlink(p + ".real", p);
       }},
      {"folder writable by others", [](const std::string& p) { chmod(fs::path(p).parent_path().c_str(), 0777); }},
  };
  for (const auto& c : cases) {
    // The folder is rebuilt each round, so a spoiled mode such as the 0777 folder does not carry
    // into the next case.
    fs::remove_all(FRoot / "etc/kestrum");
    WriteConfig("UseInternalAuthorization = true\nLogoffButtonAction = restart\n");
    // The trusted file must take effect before it is spoiled, so the all-false result below is
    // caused by the spoiler alone.
    ASSERT_EQ(Flags()[0], true) << c.Name;
    c.Spoil(FRoot / kConfig);
    // An untrusted file counts as an empty one: all six flags off and action 0.
    EXPECT_EQ(Flags(), std::vector<bool>(6, false)) << c.Name;
    EXPECT_EQ(Export<int()>("LogoffButtonAction")(), 0) << c.Name;
  }
}

TEST_F(ShippedPluginTest, LoginLogoIsTheConfiguredPicture) {
  auto* logo = Export<bool(const unsigned char**, unsigned long*)>("LoginLogo");
  ASSERT_NE(logo, nullptr);
  const unsigned char* data = nullptr;
  unsigned long size = 0;
  // With no LoginLogo setting the call returns false, and null out-pointers also give false.
  EXPECT_FALSE(logo(&data, &size));  // none configured
  EXPECT_FALSE(logo(nullptr, nullptr));
}

TEST_F(ShippedPluginTest, LoginLogoIsReadOnceAndStaysValid) {
  FRoot.WriteFile("etc/kestrum/logo.png", kPng);
  // The configured path is absolute as seen from the machine root.
  WriteConfig("LoginLogo = /etc/kestrum/logo.png\n");
  auto* logo = Export<bool(const unsigned char**, unsigned long*)>("LoginLogo");
  const unsigned char* data = nullptr;
  unsigned long size = 0;
  ASSERT_TRUE(logo(&data, &size));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size), kPng);
  // After the file is deleted the second call still succeeds with the same address, so the picture
  // was read once and kept in the loaded library.
  fs::remove(FRoot / "etc/kestrum/logo.png");
  const unsigned char* again = nullptr;
  ASSERT_TRUE(logo(&again, &size));
  EXPECT_EQ(again, data);
}

TEST_F(ShippedPluginTest, LoginLogoMustBeAPicture) {
  // A file without the picture header that the plug-in checks for is refused, even though the path
  // is configured.
  FRoot.WriteFile("etc/kestrum/logo.png", "GIF89a");
  WriteConfig("LoginLogo = /etc/kestrum/logo.png\n");
  const unsigned char* data = nullptr;
  unsigned long size = 0;
  EXPECT_FALSE((Export<bool(const unsigned char**, unsigned long*)>("LoginLogo"))(&data, &size));
}

TEST_F(ShippedPluginTest, PostLoginProgramGetsTheUserIdAndNameAsArguments) {
  const TAuthorizePlugin plugin = Open();
  // Nothing configured: nothing to do, done.
  EXPECT_EQ(plugin.DoPostLoginAction("u17 Alice Smith"), true);

  // The script writes its argument count and first two arguments to a file named after itself plus
  // .out.
  FRoot.WriteFile("opt/post-login", "#!/bin/sh\nprintf '%s|%s|%s' \"$#\" \"$1\" \"$2\" > \"$0.out\"\n");
  chmod((FRoot / "opt/post-login").c_str(), 0755);
  WriteConfig("PostLoginProgram = /opt/post-login\n");
  // The text after the first space stays one argument with its shell characters literal, so the
  // program gets two arguments and nothing is run by a shell.
  EXPECT_EQ(plugin.DoPostLoginAction("u17 Alice Smith; rm -rf /"), true);
  // The program runs without being waited for, so the test polls for its output for up to ten
  // seconds.
  ASSERT_TRUE(testing::WaitUntil([&] { return !FRoot.ReadFile("opt/post-login.out").empty(); },
                                 std::chrono::seconds(10)));
  EXPECT_EQ(FRoot.ReadFile("opt/post-login.out"), "2|u17|Alice Smith; rm -rf /");

  // A program anybody may replace is not started.
  fs::remove(FRoot / "opt/post-login.out");
  // Mode 0757 makes the program writable by others, so it is not started and the call returns
  // false.
  chmod((FRoot / "opt/post-login").c_str(), 0757);
  EXPECT_EQ(plugin.DoPostLoginAction("u17 alice"), false);
  // A missing program fails.
  WriteConfig("PostLoginProgram = /opt/none\n");
  EXPECT_EQ(plugin.DoPostLoginAction("u17 alice"), false);
  // The short wait gives either refused call time to have wrongly started the program before
  // checking for output.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(FRoot.Exists("opt/post-login.out"));
}

// A machine root with copies of the account database, so that the system's
// own tools work on it and the real machine is not touched.
class AutologonAccountTest : public ShippedPluginTest {
 protected:
  void SetUp() override {
    ShippedPluginTest::SetUp();
    if (IsSkipped()) return;
    // The account tests need useradd on the machine.
    if (!fs::exists("/usr/sbin/useradd")) GTEST_SKIP() << "no useradd";
    fs::create_directories(FRoot / "etc");
    // The four account databases are copied under the root, so account tools pointed there change
    // only the copies.
    for (const char* file : {"passwd", "group", "shadow", "gshadow"}) {
      fs::copy_file(std::string("/etc/") + file, FRoot / (std::string("etc/") + file));
    }
  }
  void WriteIni(const std::string& AUser) {
    // The INI the plug-in reads: an Autologon section with a UserName line.
    FRoot.WriteFile(kIni, "[Autologon]\nUserName=" + AUser + "\n");
    // File 0644 and folder 0755 keep both unwritable by others, which the plug-in requires of the
    // INI.
    chmod((FRoot / kIni).c_str(), 0644);
    chmod(fs::path(FRoot / kIni).parent_path().c_str(), 0755);
  }
  int PasswdLines(const std::string& AUser) {
    std::ifstream in(FRoot / "etc/passwd");
    int count = 0;
    // rfind at position 0 is a prefix test. Matching name plus colon keeps longer names that start
    // the same from counting.
    for (std::string line; std::getline(in, line);) count += line.rfind(AUser + ":", 0) == 0;
    return count;
  }
  // Each call resolves the export through the cached handle and calls it.
  bool Register() { return Export<bool()>("RegisterUser")(); }
  bool UnRegister() { return Export<bool()>("UnRegisterUser")(); }
};

TEST_F(AutologonAccountTest, RegisterMakesAccountAndAutologinOnceAndUnregisterTakesThemAway) {
  WriteIni("kestrum-lab");
  ASSERT_TRUE(Register());
  // Registering twice must still leave one passwd line and one drop-in.
  ASSERT_TRUE(Register());
  EXPECT_EQ(PasswdLines("kestrum-lab"), 1);
  EXPECT_NE(FRoot.ReadFile("etc/passwd").find("kestrum-lab:x:"), std::string::npos);
  const std::string dropIn = FRoot.ReadFile(kDropIn);
  EXPECT_NE(dropIn.find("[Seat:*]\nautologin-user=kestrum-lab\n"), std::string::npos) << dropIn;
  struct stat info {};
  ASSERT_EQ(stat((FRoot / kDropIn).c_str(), &info), 0);
  // Masking with 07777 includes the setuid, setgid and sticky bits, so the drop-in must be exactly
  // 0644.
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  EXPECT_TRUE(UnRegister());
  EXPECT_EQ(PasswdLines("kestrum-lab"), 0);
  EXPECT_FALSE(FRoot.Exists(kDropIn));
  // Unregistering again with nothing left still succeeds.
  EXPECT_TRUE(UnRegister());
  // The real machine never saw the account.
  std::ifstream real("/etc/passwd");
  std::string text((std::istreambuf_iterator<char>(real)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("kestrum-lab:"), std::string::npos);
}

TEST_F(AutologonAccountTest, AccountsOfOthersAreNeverSignedOnNorRemoved) {
  // An administrator account is refused and gets no autologin drop-in.
  WriteIni("root");
  EXPECT_FALSE(Register());
  EXPECT_FALSE(FRoot.Exists(kDropIn));
  // An account that exists and is not an administrator's is used as it is, and
  // left in place at removal: only the drop-in goes.
  WriteIni("bin");
  // An existing account that is not an administrator's is accepted as it stands.
  ASSERT_TRUE(Register());
  EXPECT_TRUE(UnRegister());
  EXPECT_EQ(PasswdLines("bin"), 1);
  EXPECT_FALSE(FRoot.Exists(kDropIn));
  // A drop-in of the administrator's own is not removed.
  FRoot.WriteFile(kDropIn, "[Seat:*]\nautologin-user=teacher\n");
  EXPECT_TRUE(UnRegister());
  EXPECT_TRUE(FRoot.Exists(kDropIn));
}

TEST_F(AutologonAccountTest, WithoutAUsableIniNothingIsRegistered) {
  // No INI exists yet.
  EXPECT_FALSE(Register());
  // A user name with spaces is not taken as an account name.
  WriteIni("Not A Name");
  EXPECT_FALSE(Register());
  WriteIni("kestrum-lab");
  // An INI writable by others is not trusted, so no account and no drop-in follow.
  chmod((FRoot / kIni).c_str(), 0666);
  EXPECT_FALSE(Register());
  EXPECT_EQ(PasswdLines("kestrum-lab"), 0);
  EXPECT_FALSE(FRoot.Exists(kDropIn));
}

}  // namespace
}  // namespace kestrum

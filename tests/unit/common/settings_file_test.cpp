// TSettings and its encrypted file "guard.ini", the registry mirror, and the
// file's compatibility with a standard AES implementation (the openssl tool).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/logger.h"
#include "common/settings.h"
#include "common/utils.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

extern char** environ;

namespace kestrum {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDataFolder = "var/lib/Kestrum Inc/Kestrum Guard";
constexpr const char* kDataFile = "var/lib/Kestrum Inc/Kestrum Guard/guard.ini";
constexpr const char* kKeyStore = "etc/kestrum-guard/registry.reg";
constexpr const char* kOpenssl = "/usr/bin/openssl";
// "tiv_quarzo" padded with 0x01 to sixteen bytes.
constexpr const char* kHexKey = "7469765f717561727a6f010101010101";

using testing::TLogCapture;

// Runs a program with a fixed argument vector, no shell; answers its exit code.
int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class SettingsFileTest : public ::testing::Test {
 protected:
  std::string Path(const char* relative) const { return FRoot / relative; }
  void WriteEncrypted(const char* relative, const std::string& xml, const std::string& password = "tiv_quarzo") {
    FRoot.WriteFile(relative, BytesToString(TCrypto::Encrypt(ToBytes(xml), ToBytes(password))));
  }
  // Every field away from its default; texts beyond ASCII and XML's special characters.
  static void FillEverything(TSettings& s) {
    s.SetServerUrl("https://lab.example:8443/kg/");
    s.SetListenerPort(9087);
    s.SetIMAlivePeriod(31000);
    s.SetBannerTimeout(16000);
    s.SetNetworkOutageTimeout(190000);
    s.SetLockOnNetworkFailure(true);
    s.SetPermitLaunchMeteredSoftOnNetworkOutage(false);
    s.SetPasswordHash("kAFQmDzST7DWlj99KOF/cg==");
    s.SetMachineName("PC-\xC3\x98" "7");
    s.SetRoomName("Raum <B> & \"C\"");
    s.SetUseWebsockets(true);
    s.SetIdleTimeoutAction(1503);
    s.SetWebsocketTimeout(21000);
    s.SetInactivityTime("25");
    s.SetInactivityFormShowTime("3");
    s.SetLoginScreenMessage("Willkommen \xE2\x80\x93 line one\nline two");
    s.SetEnableSessionLimit(true);
    s.SetSessionLimitOnly4Nonadmins(true);
    s.SetBypassAccounts("admin;teacher");
    auto chtl = std::make_shared<TChtlButtonSettings>();
    chtl->FEnabled = "all";
    chtl->FVerticalPosition = "top";
    chtl->FHorizontalPosition = "left";
    chtl->FWidth = 0;
    chtl->FHeight = -1;
    chtl->FFontSize = 12;
    chtl->FFontBold = false;
    chtl->FTextColor = "  ";
    chtl->FColor = "blue";
    chtl->FButtonClickAction = "shutdown";
    s.SetChtlButtonSettings(chtl);
  }

  testing::TempRoot FRoot;
  testing::ScopedPlatform FPlatform{FRoot};
  TLogCapture FLog;
};

TEST_F(SettingsFileTest, SaveAndLoadKeepEveryValue) {
  TSettings saved;
  FillEverything(saved);
  ASSERT_FALSE(FRoot.Exists(kDataFolder));
  ASSERT_TRUE(saved.SaveSettings());  // creates the folder

  const std::string file = Path(kDataFile);
  EXPECT_EQ(FolderEntries(Path(kDataFolder)), std::vector<std::string>{"guard.ini"});
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(file) % 16, 0u);
  EXPECT_EQ(FRoot.ReadFile(kDataFile).find("lab.example"), std::string::npos);  // encrypted

  TSettings loaded;
  ASSERT_TRUE(loaded.LoadFromDisk());
  EXPECT_EQ(loaded.ToXmlString(true), saved.ToXmlString(true));
  EXPECT_EQ(loaded.ServerURI(), "https://lab.example:8443/kg/");
  EXPECT_EQ(loaded.LoginScreenMessage(), "Willkommen \xE2\x80\x93 line one\nline two");
  EXPECT_EQ(loaded.IdleTimeoutAction(), 1503);
  ASSERT_NE(loaded.ChtlButtonSettings(), nullptr);
  // The blank text colour is not written, so it comes back empty.
  TChtlButtonSettings expected = *saved.ChtlButtonSettings();
  expected.FTextColor.clear();
  EXPECT_EQ(*loaded.ChtlButtonSettings(), expected);
}

TEST_F(SettingsFileTest, SavedFileDecryptsWithOpenssl) {
  if (access(kOpenssl, X_OK) != 0) GTEST_SKIP() << kOpenssl << " is missing";
  TSettings s;
  FillEverything(s);
  ASSERT_TRUE(s.SaveSettings());
  const std::string plainFile = Path("plain.bin");
  ASSERT_EQ(RunProgram({kOpenssl, "enc", "-d", "-aes-128-ecb", "-nopad", "-K", kHexKey, "-in", Path(kDataFile), "-out",
                 plainFile}),
            0);
  std::string plain = FRoot.ReadFile("plain.bin");
  ASSERT_FALSE(plain.empty());
  const auto pad = static_cast<unsigned char>(plain.back());
  ASSERT_GE(pad, 1u);
  ASSERT_LE(pad, 16u);
  EXPECT_EQ(plain.substr(plain.size() - pad), std::string(pad, static_cast<char>(pad)));
  plain.resize(plain.size() - pad);
  EXPECT_NE(plain.substr(0, 3), "\xEF\xBB\xBF");  // no byte-order mark

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(plain.c_str(), pugi::parse_default | pugi::parse_declaration)) << plain;
  const pugi::xml_node declaration = doc.first_child();
  ASSERT_EQ(declaration.type(), pugi::node_declaration);
  EXPECT_STREQ(declaration.attribute("version").value(), "1.0");
  EXPECT_STREQ(declaration.attribute("encoding").value(), "UTF-8");
  const pugi::xml_node root = doc.document_element();
  EXPECT_STREQ(root.name(), "settings");
  std::vector<std::string> order;
  for (const pugi::xml_node child : root.children()) order.push_back(child.name());
  const std::vector<std::string> expected = {
      "server_url", "listener_port", "i_am_alive_period", "network_outage_timeout", "lock_on_network_outage",
      "permit_launch_soft_on_net_outage", "password_hash", "room_name", "workstation_name", "inactivity_time",
      "logoff_warning_time", "idle_timeout_action", "banner_timeout", "adv_use_ws", "ws_timeout", "login_s_m",
      "enable_session_limit", "sl_only_4_nonadmins", "bypass_accounts", "chtl"};
  EXPECT_EQ(order, expected);
  EXPECT_STREQ(root.child_value("lock_on_network_outage"), "true");
  EXPECT_STREQ(root.child_value("permit_launch_soft_on_net_outage"), "false");
  EXPECT_STREQ(root.child_value("listener_port"), "9087");
  EXPECT_STREQ(root.child_value("password_hash"), "kAFQmDzST7DWlj99KOF/cg==");
  std::vector<std::string> attributes;
  for (const pugi::xml_attribute a : root.child("chtl").attributes()) {
    attributes.push_back(std::string(a.name()) + "=" + a.value());
  }
  // width 0 is written, height -1, a false bold and a blank text colour are not.
  EXPECT_EQ(attributes, (std::vector<std::string>{"enabled=all", "vPos=top", "hPos=left", "width=0", "font=12",
                                                  "color=blue", "action=shutdown"}));
}

TEST_F(SettingsFileTest, LoadsAFileEncryptedByOpenssl) {
  if (access(kOpenssl, X_OK) != 0) GTEST_SKIP() << kOpenssl << " is missing";
  // Another writer's spelling: single quotes, no indentation, elements in any order.
  FRoot.WriteFile("plain.xml",
                  "<?xml version='1.0' encoding='UTF-8'?><settings><listener_port>7001</listener_port>"
                  "<server_url>lab.example</server_url><room_name>Aula \xC3\xA9</room_name>"
                  "<adv_use_ws>TRUE</adv_use_ws><chtl enabled='none' width='33'/></settings>");
  ASSERT_EQ(RunProgram({kOpenssl, "enc", "-aes-128-ecb", "-K", kHexKey, "-in", Path("plain.xml"), "-out",
                 Path("from-openssl.ini")}),
            0);
  TSettings s;
  ASSERT_TRUE(s.LoadFromFile(Path("from-openssl.ini")));
  EXPECT_EQ(s.ListenerPort(), 7001);
  EXPECT_EQ(s.ServerURI(), "http://lab.example:8080/kestrum");
  EXPECT_EQ(s.RoomName(), "Aula \xC3\xA9");
  EXPECT_TRUE(s.UseWebsockets());
  ASSERT_NE(s.ChtlButtonSettings(), nullptr);
  EXPECT_EQ(s.ChtlButtonSettings()->Enabled(), "none");
  EXPECT_EQ(s.ChtlButtonSettings()->Width(), 33);
}

TEST_F(SettingsFileTest, FilePasswordComesFromTheProductKey) {
  TUtils::WriteRegistryKey("SettingsFilePassword", "site-secret-9f2");
  TSettings s;
  s.SetRoomName("R2");
  ASSERT_TRUE(s.SaveSettings());
  const TBytes cipher = ToBytes(FRoot.ReadFile(kDataFile));
  EXPECT_NE(BytesToString(TCrypto::Decrypt(cipher, ToBytes("site-secret-9f2"))).find("<room_name>R2</room_name>"),
            std::string::npos);
  TSettings loaded;
  EXPECT_TRUE(loaded.LoadFromDisk());
  EXPECT_EQ(loaded.RoomName(), "R2");

  // Without the value the historical password applies, which does not open this file.
  TUtils::WriteRegistryKey("SettingsFilePassword", "");
  TSettings other;
  EXPECT_FALSE(other.LoadFromDisk());
  EXPECT_FALSE(FLog.AnyContains("site-secret-9f2"));
}

TEST_F(SettingsFileTest, RegistryMirrorIsWrittenOnlyOnDifference) {
  const auto inode = [&] {
    struct stat st {};
    return stat(Path(kKeyStore).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  TSettings s;
  s.SetServerUrl("lab.example");
  s.SetPasswordHash("kAFQmDzST7DWlj99KOF/cg==");
  ASSERT_TRUE(s.SaveSettings());
  const std::string store = FRoot.ReadFile(kKeyStore);
  EXPECT_NE(store.find("\"ServerURL\"=\"lab.example\""), std::string::npos) << store;
  EXPECT_NE(store.find("\"ServerPassword\"=\"kAFQmDzST7DWlj99KOF/cg==\""), std::string::npos) << store;
  EXPECT_EQ(FLog.Count("Server URL has been backed up to registry"), 1);
  EXPECT_EQ(FLog.Count("Password hash has been backed up to registry"), 1);
  const auto before = inode();
  ASSERT_NE(before, 0u);

  ASSERT_TRUE(s.SaveSettings());
  EXPECT_EQ(inode(), before);  // the store was not rewritten
  EXPECT_EQ(FRoot.ReadFile(kKeyStore), store);
  EXPECT_EQ(FLog.Count("Server URL has been backed up to registry"), 1);

  s.SetServerUrl("lab2.example");
  ASSERT_TRUE(s.SaveSettings());
  EXPECT_EQ(TUtils::ReadRegistryKey("ServerURL"), "lab2.example");
  EXPECT_EQ(FLog.Count("Server URL has been backed up to registry"), 2);
  EXPECT_EQ(FLog.Count("Password hash has been backed up to registry"), 1);
}

TEST_F(SettingsFileTest, LoadFailureFallsBackToDefaultsAndRegistry) {
  TUtils::WriteRegistryKey("ServerURL", "reg.example");
  TUtils::WriteRegistryKey("ServerPassword", "REGHASH");
  WriteEncrypted(kDataFile,
                 "<settings><server_url>file.example</server_url><listener_port>80a</listener_port>"
                 "<workstation_name>FROM-FILE</workstation_name></settings>");
  TSettings s;
  s.SetMachineName("PC-9");
  s.SetLoginScreenMessage("old");
  s.Init();
  EXPECT_EQ(s.ServerUrl(), "reg.example");
  EXPECT_EQ(s.ServerURI(), "http://reg.example:8080/kestrum");
  EXPECT_EQ(s.PasswordHash(), "REGHASH");
  EXPECT_EQ(s.ListenerPort(), 8087);
  EXPECT_EQ(s.LoginScreenMessage(), "");
  EXPECT_EQ(s.MachineName(), "PC-9");  // the file's value came after the bad one
  EXPECT_TRUE(FLog.AnyStartsWith("Can not load settings from the disk - '80a' is not a valid integer value"));
  EXPECT_EQ(FLog.Count("Server URL restored from registry"), 1);
  EXPECT_EQ(FLog.Count("Password hash restored from registry"), 1);
}

TEST_F(SettingsFileTest, InitWithoutFileOrRegistryGivesDefaults) {
  TSettings s;
  s.Init();
  EXPECT_EQ(s.ServerURI(), "http://127.0.0.1/kestrum");
  EXPECT_EQ(s.PasswordHash(), TSettings::kDefaultPasswordHash);
  EXPECT_TRUE(FLog.AnyStartsWith("Can not load settings from the disk - "));
}

TEST_F(SettingsFileTest, BadFilesFailToLoadAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> make;  // writes kDataFile, or leaves it missing
  };
  const Case cases[] = {
      {"missing", [] {}},
      {"not whole blocks", [&] { FRoot.WriteFile(kDataFile, std::string(15, 'x')); }},
      {"empty", [&] { FRoot.WriteFile(kDataFile, ""); }},
      {"another key", [&] { WriteEncrypted(kDataFile, "<settings><listener_port>1</listener_port></settings>", "x"); }},
      {"invalid UTF-8", [&] { WriteEncrypted(kDataFile, "<settings><room_name>\xFF\xFE</room_name></settings>"); }},
      {"overlong UTF-8", [&] { WriteEncrypted(kDataFile, "<settings><room_name>\xC0\xAF</room_name></settings>"); }},
      {"other root", [&] { WriteEncrypted(kDataFile, "<config><listener_port>1</listener_port></config>"); }},
      {"malformed", [&] { WriteEncrypted(kDataFile, "<settings><listener_port>1</listener_port>"); }},
      {"not XML", [&] { WriteEncrypted(kDataFile, "listener_port=1"); }},
      {"too large", [&] { FRoot.WriteFile(kDataFile, std::string(1024 * 1024 + 16, '\0')); }},
      {"a folder", [&] { fs::create_directories(Path(kDataFile)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Path(kDataFolder));
    c.make();
    TSettings s;
    s.SetMachineName("PC-1");
    const std::string before = s.ToXmlString(true);
    EXPECT_FALSE(s.LoadFromDisk());
    EXPECT_EQ(s.ToXmlString(true), before);
    EXPECT_TRUE(FLog.AnyStartsWith("Can not load settings from the disk - "));
  }
}

TEST_F(SettingsFileTest, LoadFromFileAcceptsAByteOrderMarkAndLogsItsOwnText) {
  WriteEncrypted("a.ini", "\xEF\xBB\xBF<settings><listener_port>7002</listener_port></settings>");
  TSettings s;
  EXPECT_TRUE(s.LoadFromFile(Path("a.ini")));
  EXPECT_EQ(s.ListenerPort(), 7002);
  EXPECT_FALSE(s.LoadFromFile(Path("missing.ini")));
  EXPECT_TRUE(FLog.AnyStartsWith("Can not load settings from the diskCannot open file"));
}

TEST_F(SettingsFileTest, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  TSettings s;
  s.SetServerUrl("lab.example");
  ASSERT_TRUE(s.SaveSettings());
  const std::string old = FRoot.ReadFile(kDataFile);

  // Text that could not be loaded again is not written.
  s.SetMachineName("PC-\xFF");
  s.SetServerUrl("changed.example");
  EXPECT_FALSE(s.SaveSettings());
  EXPECT_EQ(FRoot.ReadFile(kDataFile), old);
  EXPECT_EQ(FolderEntries(Path(kDataFolder)), std::vector<std::string>{"guard.ini"});
  EXPECT_TRUE(FLog.AnyStartsWith("Error saving settings "));
  EXPECT_EQ(TUtils::ReadRegistryKey("ServerURL"), "lab.example");  // no mirror for a failed save

  // The target is a folder: the replace fails, and fails for root too.
  s.SetMachineName("PC-1");
  fs::create_directories(Path("other/target.ini"));
  FRoot.WriteFile("other/target.ini/keep", "x");
  EXPECT_FALSE(s.SaveSettings(Path("other/target.ini")));
  EXPECT_EQ(FRoot.ReadFile("other/target.ini/keep"), "x");
  EXPECT_EQ(FolderEntries(Path("other")), std::vector<std::string>{"target.ini"});
  EXPECT_TRUE(FLog.AnyStartsWith("Error saving settings rename error "));

  // The folder cannot be created: a file stands in its place.
  FRoot.WriteFile("blocked", "x");
  EXPECT_FALSE(s.SaveSettings(Path("blocked/sub/guard.ini")));
  EXPECT_EQ(FRoot.ReadFile("blocked"), "x");
}

TEST_F(SettingsFileTest, FillAndSaveAppliesMainThenAdditionalAndSaves) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(
      "<state><settings><server_url>lab.example</server_url><chtl width='5'/>"
      "<enable_session_limit>false</enable_session_limit></settings>"
      "<sl_settings><enable_session_limit>true</enable_session_limit></sl_settings></state>"));
  TSettings s;
  s.FillAndSave(doc.child("state").child("settings"), doc.child("state").child("sl_settings"));
  TSettings loaded;
  ASSERT_TRUE(loaded.LoadFromDisk());
  EXPECT_EQ(loaded.ServerUrl(), "lab.example");
  EXPECT_TRUE(loaded.EnableSessionLimit());  // the additional element came second
  ASSERT_NE(loaded.ChtlButtonSettings(), nullptr);
  EXPECT_EQ(loaded.ChtlButtonSettings()->Width(), 5);

  // Additional settings alone keep the button.
  s.FillAndSave(pugi::xml_node(), doc.child("state").child("sl_settings"));
  ASSERT_NE(s.ChtlButtonSettings(), nullptr);
}

TEST_F(SettingsFileTest, FillAndSaveWithABadValueSavesNothing) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(
      "<settings><bypass_accounts>x</bypass_accounts><room_name>R</room_name><adv_use_ws>maybe</adv_use_ws>"
      "</settings>"));
  TSettings s;
  EXPECT_THROW(s.FillAndSave(doc.document_element()), ESettingsError);
  EXPECT_FALSE(FRoot.Exists(kDataFile));
  EXPECT_EQ(s.RoomName(), "R");         // read before the bad value
  EXPECT_EQ(s.BypassAccounts(), "");    // read after it
}

}  // namespace
}  // namespace kestrum

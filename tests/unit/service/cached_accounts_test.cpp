// TCachedAccounts: the password check table, and "more.data" read from disk
// (missing, damaged, under another key, without the "dll" attribute).
#include "service/serverlink/cached_accounts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/crypto.h"
#include "common/logger.h"
#include "common/more_data_key.h"
#include "common/utils.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using testing::TLogCapture;

// Relative to the temporary root, where the scoped platform is expected to look for the encrypted
// account file.
constexpr const char* kMoreData = "var/lib/Kestrum Inc/Kestrum Guard/more.data";

// The digest form in which the login form sends a typed password.
std::string Digest(const std::string& APassword) {
  // MD5 of the password, base64-encoded, so the file and the check use the same digest.
  return TBase64::EncodeBase64(TCrypto::CalculateMD5(std::string_view(APassword)));
}

// The maintenance account is Maint with m-pass. The administrators are teacher (t-pass), an
// unrelated element, maint (admin-pass) and a second teacher; extra root attributes go straight
// after the tag name.
std::string Document(const std::string& ARootAttributes = "") {
  return "<more_data" + ARootAttributes + "><ma><e v=\"true\"/><u v=\"Maint\"/><p v=\"" + Digest("m-pass") +
         "\"/></ma><aas><aa name=\"teacher\" pass=\"" + Digest("t-pass") + "\"/><other/><aa name=\"maint\" pass=\"" +
         Digest("admin-pass") + "\"/><aa name=\"teacher\" pass=\"" + Digest("second") + "\"/></aas></more_data>";
}

class CachedAccountsTest : public ::testing::Test {
 protected:
  void WriteFile(const std::string& AText, const TBytes& AKey) {
    // Seals the text under the given key and writes it where LoadFromDisk reads.
    FRoot.WriteFile(kMoreData, BytesToString(TCrypto::Encrypt(ToBytes(AText), AKey)));
  }
  // A new object for each load, so nothing from an earlier load is carried over.
  TCachedAccounts Load() {
    TCachedAccounts accounts;
    accounts.LoadFromDisk();
    return accounts;
  }

  testing::TempRoot FRoot;
  testing::ScopedPlatform FPlatform{FRoot};
  TLogCapture FLog;
};

struct TCheckCase {
  const char* Name;
  const char* User;
  std::string Password;
  int Expected;
};

TEST_F(CachedAccountsTest, CheckPasswordTable) {
  WriteFile(Document(), MoreDataKey());
  const TCachedAccounts accounts = Load();
  const TCheckCase cases[] = {
      {"maintenance account", "Maint", Digest("m-pass"), TCachedAccounts::kPasswordCorrect},
      {"blanks around the name, other case", "  mAINT\t", Digest("m-pass"), TCachedAccounts::kPasswordCorrect},
      {"password case matters", "maint", Digest("M-PASS"), TCachedAccounts::kPasswordWrong},
      {"password not trimmed", "maint", Digest("m-pass") + " ", TCachedAccounts::kPasswordWrong},
      // The maintenance account decides alone, even where an administrator of
      // that name has the password given.
      {"maintenance name with an administrator's password", "maint", Digest("admin-pass"),
       TCachedAccounts::kPasswordWrong},
      {"administrator", "TEACHER", Digest("t-pass"), TCachedAccounts::kPasswordCorrect},
      {"first administrator of a name counts", "teacher", Digest("second"), TCachedAccounts::kPasswordWrong},
      {"administrator, wrong password", "teacher", Digest("x"), TCachedAccounts::kPasswordWrong},
      {"unknown user", "student", Digest("t-pass"), TCachedAccounts::kUserUnknown},
      {"empty user", "  ", "", TCachedAccounts::kUserUnknown},
  };
  // The name is trimmed and compared without case, while the digest must match exactly. The
  // maintenance account decides alone, and only the first administrator of a name counts.
  for (const auto& c : cases) EXPECT_EQ(accounts.CheckPassword(c.User, c.Password), c.Expected) << c.Name;
  EXPECT_FALSE(accounts.DisableLoginWindow());
}

TEST_F(CachedAccountsTest, SwitchedOffMaintenanceAccountLeavesTheAdministrators) {
  WriteFile(Document(), MoreDataKey());
  TCachedAccounts accounts = Load();
  // Clear switches off only the maintenance account. maint then falls through to the administrator
  // of that name, whose admin-pass is taken.
  accounts.Clear();
  EXPECT_FALSE(accounts.Enabled());
  EXPECT_EQ(accounts.CheckPassword("maint", Digest("m-pass")), TCachedAccounts::kPasswordWrong);
  EXPECT_EQ(accounts.CheckPassword("maint", Digest("admin-pass")), TCachedAccounts::kPasswordCorrect);
}

TEST_F(CachedAccountsTest, EmptyStoredPasswordAdmitsNobody) {
  WriteFile("<d><ma><e v=\"1\"/><u v=\"maint\"/><p v=\"\"/></ma></d>", MoreDataKey());
  // A stored password that is empty never matches, not even an empty password typed in.
  EXPECT_EQ(Load().CheckPassword("maint", ""), TCachedAccounts::kPasswordWrong);
}

TEST_F(CachedAccountsTest, DllAttributeSwitchesTheLoginWindowOff) {
  WriteFile(Document(" dll=\"true\""), MoreDataKey());
  // dll="true" switches the custom login window off, and "false" keeps it on.
  EXPECT_TRUE(Load().DisableLoginWindow());
  WriteFile(Document(" dll=\"false\""), MoreDataKey());
  EXPECT_FALSE(Load().DisableLoginWindow());
}

std::string Sealed(const std::string& AText, const TBytes& AKey) {
  return BytesToString(TCrypto::Encrypt(ToBytes(AText), AKey));
}

struct TBadFile {
  const char* Name;
  std::optional<std::string> Content;  // none: no file
};

// Whatever is wrong with the file, every user is unknown and custom login stays on.
TEST_F(CachedAccountsTest, MissingOrDamagedFileLeavesTheAccountsEmpty) {
  // Each case covers a separate failure point: no file, a length that is no whole cipher block,
  // the wrong key, broken XML, bytes that are not UTF-8, and a dll value that is not a Boolean.
  const TBadFile cases[] = {
      {"missing", std::nullopt},
      {"not a whole block", "0123456789"},
      {"another key", Sealed(Document(), ToBytes("other"))},
      {"not XML", Sealed("<more_data><ma>", MoreDataKey())},
      {"not UTF-8", Sealed("<d>\xff</d>", MoreDataKey())},
      {"dll not a Boolean", Sealed(Document(" dll=\"maybe\""), MoreDataKey())},
  };
  for (const auto& c : cases) {
    FLog.Clear();
    std::filesystem::remove(FRoot / kMoreData);
    if (c.Content) FRoot.WriteFile(kMoreData, *c.Content);
    const TCachedAccounts accounts = Load();
    EXPECT_FALSE(accounts.Enabled()) << c.Name;
    EXPECT_FALSE(accounts.DisableLoginWindow()) << c.Name;
    EXPECT_EQ(accounts.CheckPassword("teacher", Digest("t-pass")), TCachedAccounts::kUserUnknown) << c.Name;
    // Each failure is expected to log a line starting with this text.
    EXPECT_TRUE(FLog.AnyStartsWith("Error loading more data info ")) << c.Name;
  }
}

TEST_F(CachedAccountsTest, DamagedFileKeepsWhatWasLoadedBefore) {
  WriteFile(Document(), MoreDataKey());
  TCachedAccounts accounts = Load();
  WriteFile(Document(" dll=\"maybe\""), MoreDataKey());
  // A failed reload keeps the accounts from the last good load instead of clearing them.
  accounts.LoadFromDisk();
  EXPECT_EQ(accounts.CheckPassword("teacher", Digest("t-pass")), TCachedAccounts::kPasswordCorrect);
}

TEST_F(CachedAccountsTest, KeyPasswordComesFromTheProductKey) {
  TUtils::WriteRegistryKey("MoreDataPassword", "lab-key-77");
  // The key is the base64 MD5 digest of the MoreDataPassword product key, used as raw bytes.
  WriteFile(Document(), ToBytes(TBase64::EncodeBase64(TCrypto::CalculateMD5(std::string_view("lab-key-77")))));
  EXPECT_EQ(Load().CheckPassword("teacher", Digest("t-pass")), TCachedAccounts::kPasswordCorrect);
  TUtils::WriteRegistryKey("MoreDataPassword", "");
  // After the product key is rewritten, the file sealed with the old key no longer opens, so the
  // teacher is unknown.
  EXPECT_EQ(Load().CheckPassword("teacher", Digest("t-pass")), TCachedAccounts::kUserUnknown);
}

TEST_F(CachedAccountsTest, PasswordDigestsNeverReachTheLog) {
  TLogger::SetMainLevel(logFinest);
  WriteFile(Document(), MoreDataKey());
  Load();
  // At the finest level the loaded document is logged, as the user tag shows, yet no stored digest
  // appears in it.
  EXPECT_TRUE(FLog.AnyContains("<u v=\"Maint\""));
  EXPECT_FALSE(FLog.AnyContains(Digest("m-pass")));
  EXPECT_FALSE(FLog.AnyContains(Digest("t-pass")));
}

}  // namespace
}  // namespace kestrum

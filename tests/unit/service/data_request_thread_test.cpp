// TDataRequestThread: "more.data" is replaced only by an answer that decrypts
// and parses, through a private file; stop ends a wait and a request at once;
// the document labsim hands out is the one the station reads.
#include "service/serverlink/data_request_thread.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/crypto.h"
#include "common/more_data_key.h"
#include "common/settings.h"
#include "common/utils.h"
#include "service/serverlink/cached_accounts.h"
#include "tests/support/child_process.h"
#include "tests/support/lab_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_http_server.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using testing::TCannedResponse;

// The data folder must end up holding more.data alone; the bad-answer test counts its entries.
constexpr const char* kDataFolder = "var/lib/Kestrum Inc/Kestrum Guard";
constexpr const char* kMoreData = "var/lib/Kestrum Inc/Kestrum Guard/more.data";
constexpr const char* kStation = R"({"computer_name": "Lab 07", "adapters": [
  {"name": "eth0", "mac": "00:1A:2B:3C:4D:5E", "pci": true, "up": true}]})";

// Base64 of the MD5 of the password. This is both the form stored in a document's pass attribute
// and the form CheckPassword is given.
std::string Digest(const std::string& APassword) {
  return TBase64::EncodeBase64(TCrypto::CalculateMD5(std::string_view(APassword)));
}

// Seals with MoreDataKey(), the key the station uses for more.data, not the class exchange's key.
std::string Sealed(const std::string& AText) { return BytesToString(TCrypto::Encrypt(ToBytes(AText), MoreDataKey())); }

// Stands for a file already on disk, which unusable answers must leave byte for byte.
const std::string kOldDocument = "<d><aas><aa name=\"old\" pass=\"" + Digest("old") + "\"/></aas></d>";

class DataRequestThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FRoot.WriteFile("sim/station.json", kStation);
    FSettings.SetServerUrl(FServer.BaseUrl() + "/kestrum");
  }
  // Masks with 07777 to keep only the permission, setuid, setgid and sticky bits, so 0600 can be
  // compared directly.
  mode_t FileMode() const {
    struct stat info {};
    EXPECT_EQ(stat((FRoot / kMoreData).c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  testing::TempRoot FRoot;
  testing::ScopedPlatform FPlatform{FRoot};
  testing::TRecordingHttpServer FServer;
  TSettings FSettings;
  // The capture lives as long as the fixture, so StopEndsTheWaitBetweenRounds can watch for the
  // thread's sleep message.
  testing::TLogCapture FLog;
};

TEST_F(DataRequestThreadTest, UsableAnswerReplacesTheFileForRootOnly) {
  const std::string document = "<d dll=\"true\"><aas><aa name=\"t\" pass=\"" + Digest("p") + "\"/></aas></d>";
  FServer.SetResponse(TCannedResponse::Bytes(Sealed(document)));
  TDataRequestThread thread(FSettings);
  ASSERT_TRUE(thread.RequestOnce());

  // Unlike a class exchange, this query carries no command between the host name and the MAC.
  EXPECT_EQ(FServer.LastRequest().RequestLine,
            "GET /kestrum/dataxchange?hostname=LAB%2007&mac=00:1A:2B:3C:4D:5E HTTP/1.0");
  // The file holds the answer's sealed bytes as received, not the decrypted document.
  EXPECT_EQ(FRoot.ReadFile(kMoreData), Sealed(document));
  EXPECT_EQ(FileMode(), 0600u);
  TCachedAccounts accounts;
  accounts.LoadFromDisk();
  // dll="true" in the document turns on DisableLoginWindow.
  EXPECT_TRUE(accounts.DisableLoginWindow());
  EXPECT_EQ(accounts.CheckPassword("t", Digest("p")), TCachedAccounts::kPasswordCorrect);
}

struct TBadAnswer {
  const char* Name;
  TCannedResponse Response;
};

TEST_F(DataRequestThreadTest, AnswerThatCannotBeUsedLeavesTheFileAlone) {
  // Each case fails at a different stage: no bytes, wrong key, an 18-byte body, broken XML, a bad
  // dll value, HTTP 500, and a reset connection.
  const TBadAnswer cases[] = {
      {"one byte", TCannedResponse::Bytes("\xF0")},
      {"empty", TCannedResponse::Bytes("")},
      {"another key", TCannedResponse::Bytes(BytesToString(TCrypto::Encrypt(ToBytes("<d/>"), ToBytes("k"))))},
      {"not a whole block", TCannedResponse::Bytes("0123456789abcdefXY")},
      {"not XML", TCannedResponse::Bytes(Sealed("<d><aas>"))},
      {"damaged Boolean", TCannedResponse::Bytes(Sealed("<d dll=\"perhaps\"/>"))},
      {"HTTP error", [] { TCannedResponse r = TCannedResponse::Bytes(Sealed("<d/>")); r.Status = 500; return r; }()},
      {"connection reset", TCannedResponse::WithAction(TCannedResponse::TAction::Reset)},
  };
  // The old file is written once. Each failed round must leave it unchanged for the next case too.
  FRoot.WriteFile(kMoreData, Sealed(kOldDocument));
  TDataRequestThread thread(FSettings);
  for (const auto& c : cases) {
    FServer.SetResponse(c.Response);
    EXPECT_FALSE(thread.RequestOnce()) << c.Name;
    EXPECT_EQ(FRoot.ReadFile(kMoreData), Sealed(kOldDocument)) << c.Name;
    // Nothing half written is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(FRoot / kDataFolder), fs::directory_iterator()), 1) << c.Name;
  }
}

TEST_F(DataRequestThreadTest, StopEndsARequestThatNeverAnswers) {
  FServer.SetResponse(TCannedResponse::WithAction(TCannedResponse::TAction::Stall));
  TDataRequestThread thread(FSettings);
  thread.Start();
  ASSERT_TRUE(FServer.WaitForRequests(1, std::chrono::seconds(10)));
  // Well below the request's own time-outs: the stop does not wait for them.
  const auto started = std::chrono::steady_clock::now();
  thread.Stop();
  // The bound is a third of the read time-out, in whole seconds. For example, a read time-out of
  // 30000 ms would allow 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(TDataRequestThread::kReadTimeoutMs / 3000));
  EXPECT_FALSE(thread.Running());
}

TEST_F(DataRequestThreadTest, StopEndsTheWaitBetweenRounds) {
  FServer.SetResponse(TCannedResponse::Bytes(Sealed(kOldDocument)));
  TDataRequestThread thread(FSettings);
  thread.Start();
  // The sleep message means the first round has finished and the thread is waiting for the next
  // one.
  ASSERT_TRUE(testing::WaitUntil([&] { return FLog.AnyStartsWith("Get additional info thread will sleep "); },
                                 std::chrono::seconds(10)));
  const auto started = std::chrono::steady_clock::now();
  thread.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // Stopping during the wait must not start another round.
  EXPECT_EQ(FServer.RequestCount(), 1u);
}

TEST_F(DataRequestThreadTest, RegistrySwitchesAndRefreshInterval) {
  EXPECT_FALSE(TDataRequestThread::IsStartThreadInService(false));
  EXPECT_TRUE(TDataRequestThread::IsStartThreadInService(true));
  // Only "1" turns the switch on; "yes" leaves it off. Without the switch, the parameter alone
  // decides.
  TUtils::WriteRegistryKey("AlwaysRunDataRequestThread", "1");
  EXPECT_TRUE(TDataRequestThread::IsStartThreadInService(false));
  TUtils::WriteRegistryKey("AlwaysRunDataRequestThread", "yes");
  EXPECT_FALSE(TDataRequestThread::IsStartThreadInService(false));
  EXPECT_FALSE(TDataRequestThread::IsStartThreadInUIModule());

  // 300000 ms is the default when CPRefreshInterval is absent.
  EXPECT_EQ(TDataRequestThread::RefreshInterval(), 300000);
  TUtils::WriteIntegerRegistryKey("CPRefreshInterval", 45000);
  EXPECT_EQ(TDataRequestThread::RefreshInterval(), 45000);
  // A period of 0 would make the thread spin.
  TUtils::WriteIntegerRegistryKey("CPRefreshInterval", 0);
  EXPECT_EQ(TDataRequestThread::RefreshInterval(), 1000);
  TUtils::WriteRegistryKey("CPRefreshInterval", "soon");
  // A value that is not a number falls back to the default rather than to the 1000 ms floor.
  EXPECT_EQ(TDataRequestThread::RefreshInterval(), 300000);
}

// labsim reads the key password from the same product-key value as the station.
TEST_F(DataRequestThreadTest, LabsimDocumentIsTheOneTheStationReads) {
  // The registry value written before labsim starts, so both sides derive the same key.
  TUtils::WriteRegistryKey("MoreDataPassword", "site-key-4");
  testing::LabServer lab(FRoot, "lab password", nlohmann::json::parse(R"({"more_data": {
      "dll": false, "maintenance": {"enabled": true, "user": "maint", "password": "m-pass"},
      "admins": [{"name": "teacher", "password": "t-pass"}]}})"));
  FSettings.SetServerUrl(lab.GuardContextUrl());
  TDataRequestThread thread(FSettings);
  ASSERT_TRUE(thread.RequestOnce());
  TCachedAccounts accounts;
  accounts.LoadFromDisk();
  EXPECT_FALSE(accounts.DisableLoginWindow());
  // The scenario's user is "maint", yet the check succeeds for "Maint".
  EXPECT_EQ(accounts.CheckPassword("Maint", Digest("m-pass")), TCachedAccounts::kPasswordCorrect);
  EXPECT_EQ(accounts.CheckPassword("teacher", Digest("t-pass")), TCachedAccounts::kPasswordCorrect);
  const auto lines = lab.Lines("dataxchange");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].contains("violations")) << lines[0].dump();

  // A one-byte answer of labsim leaves the file as it is.
  const std::string kept = FRoot.ReadFile(kMoreData);
  // The forced code replaces labsim's dataxchange answer, so the second request cannot be used and
  // RequestOnce returns false.
  lab.SetScenario(nlohmann::json::parse(R"({"more_data": {}, "force_codes": {"dataxchange": "0xF0"}})"));
  EXPECT_FALSE(thread.RequestOnce());
  EXPECT_EQ(FRoot.ReadFile(kMoreData), kept);
}

}  // namespace
}  // namespace kestrum

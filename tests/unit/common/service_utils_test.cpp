#include "common/service_utils.h"

#include <gtest/gtest.h>

#include <deque>

#include "platform/platform.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using platform::TServiceState;
using platform::TServiceStatusInfo;

// A service whose answers to status queries are scripted.
class ScriptedServiceControl : public platform::IServiceControl {
 public:
  std::deque<std::optional<TServiceStatusInfo>> Answers;
  bool AcceptRequests = true;
  int Queries = 0;

  bool IsInstalled(std::string_view) override { return true; }
  std::optional<TServiceStatusInfo> QueryStatus(std::string_view) override {
    ++Queries;
    if (Answers.empty()) return std::nullopt;
    auto next = Answers.front();
    if (Answers.size() > 1) Answers.pop_front();
    return next;
  }
  std::string GetExecutable(std::string_view) override { return "/usr/sbin/stationkeeper"; }
  platform::TServiceRequestResult RequestStart(std::string_view) override { return Answer(); }
  platform::TServiceRequestResult RequestStop(std::string_view) override { return Answer(); }
  platform::TServiceRequestResult Answer() const {
    return AcceptRequests ? platform::TServiceRequestResult::Success()
                          : platform::TServiceRequestResult::Failure("Access denied");
  }
  void Install(const platform::TServiceDefinition&) override {}
  void Uninstall(std::string_view) override {}
  void ReportStatus(TServiceState, std::string_view) override {}
};

// The sim backend with the service manager replaced.
class ServicePlatform : public platform::IPlatform {
 public:
  ServicePlatform(const testing::TempRoot& root, ScriptedServiceControl& control)
      : FSim(platform::CreateSimPlatform(platform::Folders(root.Path()))), FControl(control) {}
  std::string_view Name() const override { return "test"; }
  const platform::Folders& GetFolders() const override { return FSim->GetFolders(); }
  platform::IKeyStore& KeyStore() override { return FSim->KeyStore(); }
  platform::ISystemInfo& SystemInfo() override { return FSim->SystemInfo(); }
  platform::IAccounts& Accounts() override { return FSim->Accounts(); }
  platform::IServiceControl& ServiceControl() override { return FControl; }
  platform::ITerminalServices& TerminalServices() override { return FSim->TerminalServices(); }
  platform::ISessionMonitor& SessionMonitor() override { return FSim->SessionMonitor(); }
  platform::IPower& Power() override { return FSim->Power(); }
  platform::IEventLog& EventLog() override { return FSim->EventLog(); }

 private:
  std::unique_ptr<platform::IPlatform> FSim;
  ScriptedServiceControl& FControl;
};

class ServiceUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FPrevious = platform::SetCurrent(std::make_unique<ServicePlatform>(root, control));
    TServiceUtils::SetSleepFunction([this](int ms) { sleeps.push_back(ms); });
  }
  void TearDown() override {
    TServiceUtils::SetSleepFunction({});
    platform::SetCurrent(std::move(FPrevious));
  }
  static std::optional<TServiceStatusInfo> Status(TServiceState state, std::uint32_t hint = 0,
                                                  std::uint32_t checkPoint = 0) {
    return TServiceStatusInfo{state, hint, checkPoint};
  }

  testing::TempRoot root;
  ScriptedServiceControl control;
  std::vector<int> sleeps;
  std::unique_ptr<platform::IPlatform> FPrevious;
};

TEST_F(ServiceUtilsTest, StopPollsAtTheWaitHintClampedTo200To2000) {
  control.Answers = {Status(TServiceState::StopPending, 5000, 1), Status(TServiceState::StopPending, 5000, 2),
                     Status(TServiceState::Stopped)};
  EXPECT_TRUE(TServiceUtils::ServiceStop("KestrumStationKeeper"));
  EXPECT_EQ(sleeps, (std::vector<int>{2000, 2000}));

  sleeps.clear();
  control.Answers = {Status(TServiceState::StopPending, 0, 1), Status(TServiceState::Stopped)};
  EXPECT_TRUE(TServiceUtils::ServiceStop("KestrumStationKeeper"));
  EXPECT_EQ(sleeps, (std::vector<int>{200}));
}

TEST_F(ServiceUtilsTest, StartWaitsWhileStartPendingAndAnswersRunning) {
  control.Answers = {Status(TServiceState::StartPending, 1000, 1), Status(TServiceState::StartPending, 1000, 2),
                     Status(TServiceState::Running)};
  EXPECT_TRUE(TServiceUtils::ServiceStart("KestrumStationKeeper"));
  EXPECT_EQ(sleeps, (std::vector<int>{1000, 1000}));
}

TEST_F(ServiceUtilsTest, WaitsEndEarlyAndReportFailure) {
  // The check point going backwards ends the wait; the last state is still pending.
  control.Answers = {Status(TServiceState::StartPending, 300, 5), Status(TServiceState::StartPending, 300, 2)};
  EXPECT_FALSE(TServiceUtils::ServiceStart("KestrumStationKeeper"));
  EXPECT_EQ(sleeps.size(), 1u);

  // A failing query ends the wait.
  sleeps.clear();
  control.Answers = {Status(TServiceState::StopPending, 300, 1), std::nullopt};
  EXPECT_FALSE(TServiceUtils::ServiceStop("KestrumStationKeeper"));

  // A refused request does not wait at all.
  sleeps.clear();
  control.AcceptRequests = false;
  control.Answers = {Status(TServiceState::Stopped)};
  std::string reason;
  EXPECT_FALSE(TServiceUtils::ServiceStart("KestrumStationKeeper", reason));
  EXPECT_EQ(reason, "Access denied");
  EXPECT_TRUE(sleeps.empty());

  // A service left in another state says which.
  control.AcceptRequests = true;
  control.Answers = {Status(TServiceState::Stopped)};
  EXPECT_FALSE(TServiceUtils::ServiceStart("KestrumStationKeeper", reason));
  EXPECT_EQ(reason, "The service is stopped.");
}

TEST_F(ServiceUtilsTest, AServiceStuckPendingDoesNotHangTheCaller) {
  control.Answers = {Status(TServiceState::StopPending, 2000, 1)};
  EXPECT_FALSE(TServiceUtils::ServiceStop("KestrumStationKeeper"));
  int total = 0;
  for (int ms : sleeps) total += ms;
  EXPECT_GE(total, TServiceUtils::kMaxWaitMs);
  EXPECT_LE(total, TServiceUtils::kMaxWaitMs + 2000);
}

TEST_F(ServiceUtilsTest, StatusOfAnUnknownServiceIsStopped) {
  control.Answers = {std::nullopt};
  EXPECT_EQ(TServiceUtils::ServiceGetStatus("Nothing"), 1);
  control.Answers = {Status(TServiceState::Running)};
  EXPECT_EQ(TServiceUtils::ServiceGetStatus("KestrumStationKeeper"), 4);
  EXPECT_EQ(TServiceUtils::ServiceGetExecutable("KestrumStationKeeper"), "/usr/sbin/stationkeeper");
}

}  // namespace
}  // namespace kestrum

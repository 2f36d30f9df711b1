// The restart helper against python3-dbusmock's systemd on a private bus: the
// unit's restart job, the pauses that grow with the restarts of the last hour
// up to the unit's own delay, what the journal is told, and that it never gives up.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/linux/systemd_service_control.h"
#include "platform/single_instance.h"
#include "service/restart/restart_helper.h"
#include "tests/support/dbus_mock.h"

namespace kestrum {
namespace {

using testing::kMockInterface;
using testing::TDBusMock;
using testing::TempRoot;

constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitPath = "/org/freedesktop/systemd1/unit/KestrumStationKeeper_service";
constexpr const char* kName = "KestrumStationKeeper";

class TRecordingEventLog : public platform::IEventLog {
 public:
  void ReportError(std::string_view, std::uint32_t, std::string_view text) override {
    Errors.emplace_back(text);
  }
  void ReportInformation(std::string_view, std::uint32_t, std::string_view text) override {
    Information.emplace_back(text);
  }
  std::vector<std::string> Errors;
  std::vector<std::string> Information;
};

class RestartHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = TDBusMock::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
    FMock = std::make_unique<TDBusMock>("systemd");
    FMock->Call(kManagerPath, kMockInterface, "AddMockUnit", "s", "KestrumStationKeeper.service");
    // systemd answers with the job and tells its end in JobRemoved.
    FMock->Call(kManagerPath, kMockInterface, "AddMethod", "sssss", kManager, "RestartUnit", "ss", "o",
                "ret = '/org/freedesktop/systemd1/job/7'\n"
                "self.EmitSignal('org.freedesktop.systemd1.Manager', 'JobRemoved', 'uoss', "
                "[dbus.UInt32(7), ret, args[0], 'done'])");
    FMock->Call(kUnitPath, kMockInterface, "AddProperty", "ssv", "org.freedesktop.systemd1.Service", "RestartUSec", "t",
                std::uint64_t{30'000'000});
    FServices = std::make_unique<platform::TSystemdServiceControl>(platform::Folders(FRoot.Path()), FMock->Address());
  }

  void SetUnitDelay(std::uint64_t ASeconds) {
    FMock->Call(kUnitPath, "org.freedesktop.DBus.Properties", "Set", "ssv", "org.freedesktop.systemd1.Service",
                "RestartUSec", "t", ASeconds * 1000000);
  }

  // One run of the helper at the fake clock's time; the pause it made, -1 for none.
  int RunOnce() {
    int paused = -1;
    TRestartHelperContext context{
        .Services = *FServices,
        .EventLog = FEvents,
        .StateFile = FRoot / "data/restart.state",
        .Now = [this] { return FNow; },
        .Sleep = [&](std::chrono::seconds APause) {
          paused = static_cast<int>(APause.count());
          FNow += APause.count();
        },
    };
    FExitCode = RunRestartHelper(kName, context);
    return paused;
  }

  std::size_t Restarts() { return FMock->MethodCalls(kManagerPath, "RestartUnit").size(); }

  TempRoot FRoot;
  std::unique_ptr<TDBusMock> FMock;
  std::unique_ptr<platform::TSystemdServiceControl> FServices;
  TRecordingEventLog FEvents;
  std::int64_t FNow = 1'700'000'000;
  int FExitCode = -1;
};

TEST_F(RestartHelperTest, PausesGrowWithinTheHourUpToTheUnitsDelayAndNeverStop) {
  // Each restart a second after the last one ended.
  std::vector<int> pauses;
  for (int i = 0; i < 7; ++i) {
    pauses.push_back(RunOnce());
    EXPECT_EQ(FExitCode, 0);
    FNow += 1;
  }
  EXPECT_EQ(pauses, (std::vector<int>{-1, 5, 10, 20, 30, 30, 30}));
  EXPECT_EQ(Restarts(), 7u);
  EXPECT_EQ(FMock->MethodCalls(kManagerPath, "RestartUnit")[0],
            (std::vector<std::string>{"KestrumStationKeeper.service", "replace"}));
  ASSERT_EQ(FEvents.Information.size(), 7u);
  EXPECT_EQ(FEvents.Information[0], "Restarting the service KestrumStationKeeper");
  EXPECT_EQ(FEvents.Information[3],
            "Restarting the service KestrumStationKeeper in 20 s: the 4th restart within an hour");
  EXPECT_TRUE(FEvents.Errors.empty());

  // An hour after the last restart the next one is at once again.
  FNow += 3600;
  EXPECT_EQ(RunOnce(), -1);
  EXPECT_EQ(Restarts(), 8u);
}

TEST_F(RestartHelperTest, ALongerUnitDelayAllowsLongerPauses) {
  SetUnitDelay(600);
  std::vector<int> pauses;
  for (int i = 0; i < 9; ++i) pauses.push_back(RunOnce());
  EXPECT_EQ(pauses, (std::vector<int>{-1, 5, 10, 20, 40, 80, 160, 320, 600}));
}

TEST_F(RestartHelperTest, ARefusedRestartIsAnErrorEventAndTheNextRequestTriesAgain) {
  FMock->Call(kManagerPath, kMockInterface, "AddMethod", "sssss", kManager, "RestartUnit", "ss", "o",
              "raise dbus.exceptions.DBusException('Access denied', name='org.freedesktop.DBus.Error.AccessDenied')");
  RunOnce();
  EXPECT_EQ(FExitCode, 1);
  ASSERT_EQ(FEvents.Errors.size(), 1u);
  EXPECT_EQ(FEvents.Errors[0], "The service KestrumStationKeeper could not be restarted: Access denied");
  RunOnce();
  EXPECT_EQ(Restarts(), 2u);
}

TEST_F(RestartHelperTest, ARestartUnderWayTakesTheRequestsThatComeMeanwhile) {
  FRoot.WriteFile("data/.keep", "");
  platform::TSingleInstance busy(FRoot / "data/restart.state.lock");
  ASSERT_EQ(busy.State(), platform::TSingleInstance::TState::Acquired);
  EXPECT_EQ(RunOnce(), -1);
  EXPECT_EQ(FExitCode, 0);
  EXPECT_EQ(Restarts(), 0u);
}

TEST_F(RestartHelperTest, ADamagedStateFileCountsOnlyItsGoodLines) {
  FRoot.WriteFile("data/restart.state", "garbage\n" + std::to_string(FNow - 10) + "\n12x\n\n" +
                                            std::to_string(FNow - 7200) + "\n" + std::to_string(FNow + 999999) + "\n");
  // Two restarts count (the one ten seconds ago and the one "in the future"): the third pause.
  EXPECT_EQ(RunOnce(), 10);
}

TEST_F(RestartHelperTest, AnInvalidServiceNameIsRefused) {
  TRestartHelperContext context{FServices.operator*(), FEvents, FRoot / "data/restart.state", [] { return 0; },
                                [](std::chrono::seconds) {}};
  for (const char* name : {"", "../etc/passwd", "-h", "a b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(RunRestartHelper(name, context), 2);
  }
  EXPECT_EQ(Restarts(), 0u);
}

}  // namespace
}  // namespace kestrum

/*
 * Runs a TService subclass through its control handler, with RunServiceMain on a separate thread
 * against a temporary platform root, and also checks TTaskQueue. The fixture builds the
 * application and registers RecordingService with CreateForm. StartService runs the main loop on
 * runner and waits for csRunning, while TearDown sends a stop and joins only when runner is still
 * joinable, so a test that joins on its own skips it. RecordingService guards its event list with
 * a mutex because the notifications can be recorded on another thread than the one that reads
 * Snapshot. Custom control 200 throws and 201 reports false, which exercises the failure path.
 */
#include "service/host/svc_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using testing::ScopedPlatform;
using testing::TempRoot;
using testing::WaitUntil;

class RecordingService : public TService {
 public:
  explicit RecordingService(TServiceApplication& owner) : TService(owner, "TestService") {}
  void HandleSessionChange(int EventType, std::uint32_t SessionId) override {
    std::lock_guard lock(Lock);
    Events.push_back("session " + std::to_string(EventType) + "/" + std::to_string(SessionId));
  }
  void HandlePowerEvent(int EventType) override {
    std::lock_guard lock(Lock);
    Events.push_back("power " + std::to_string(EventType));
  }
  // Code 200 throws, 201 returns false, and every other code returns true.
  bool HandleCustomControl(std::uint32_t ACode) override {
    if (ACode == 200) throw std::runtime_error("boom");
    return ACode != 201;
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard lock(Lock);
    return Events;
  }
  std::mutex Lock;
  std::vector<std::string> Events;
};

class ServiceFrameworkTest : public ::testing::Test {
 protected:
  void StartService() {
    // RunServiceMain blocks until the service stops, so it needs its own thread.
    runner = std::thread([this] { service.RunServiceMain({"TestService"}); });
    // Notifications sent before this point could meet a service that is not yet running.
    ASSERT_TRUE(WaitUntil([&] { return service.Status() == csRunning; }, std::chrono::seconds(5)));
  }
  void TearDown() override {
    if (runner.joinable()) {
      service.ControlHandler(SERVICE_CONTROL_STOP, 0, 0);
      runner.join();
    }
  }

  TempRoot root;
  ScopedPlatform platform{root};
  TServiceApplication application{{"stationkeeper"}};
  // The reference is to an object owned by application, which is declared first and therefore
  // outlives every use of the reference in the fixture.
  RecordingService& service = application.CreateForm<RecordingService>();
  std::thread runner;
};

TEST_F(ServiceFrameworkTest, NoControlsAcceptedWhileStartPendingThenTheContractSet) {
  // The starting values differ from the expected ones, so a start callback that never ran makes
  // the test fail.
  std::uint32_t acceptedDuringStart = 0xFFFF;
  TCurrentStatus statusDuringStart = csStopped;
  service.SetOnStart([&](TService& sender, bool&) {
    acceptedDuringStart = sender.LastReport().ControlsAccepted;
    statusDuringStart = sender.LastReport().State;
  });
  service.SetAllowPause(false);
  StartService();
  EXPECT_EQ(statusDuringStart, csStartPending);
  EXPECT_EQ(acceptedDuringStart, 0u);
  EXPECT_EQ(service.LastReport().ControlsAccepted, 0xC5u);
  EXPECT_EQ(service.LastReport().WaitHint, 5000u);
}

TEST_F(ServiceFrameworkTest, NotificationsReachTheServiceInOrder) {
  StartService();
  // The two trailing arguments are the event type and the session id; the power event passes 0 as
  // the id and records only its type.
  service.ControlHandler(SERVICE_CONTROL_SESSIONCHANGE, 5, 3);
  service.ControlHandler(SERVICE_CONTROL_POWEREVENT, 7, 0);
  service.ControlHandler(SERVICE_CONTROL_SESSIONCHANGE, 6, 1000000);
  ASSERT_TRUE(WaitUntil([&] { return service.Snapshot().size() == 3; }, std::chrono::seconds(5)));
  EXPECT_EQ(service.Snapshot(), (std::vector<std::string>{"session 5/3", "power 7", "session 6/1000000"}));
}

TEST_F(ServiceFrameworkTest, ARefusedStopKeepsTheStatusAndASecondStopEndsTheService) {
  std::atomic<int> stops = 0;
  // The first call leaves stopped false and the second sets it true.
  service.SetOnStop([&](TService&, bool& stopped) { stopped = ++stops > 1; });
  StartService();
  service.ControlHandler(SERVICE_CONTROL_STOP, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return stops == 1; }, std::chrono::seconds(5)));
  // This pause gives the refused stop time to change the status, if it were going to, before the
  // check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(service.Status(), csRunning);
  service.ControlHandler(SERVICE_CONTROL_STOP, 0, 0);
  runner.join();
  EXPECT_EQ(stops, 2);
  EXPECT_EQ(service.Status(), csStopped);
}

TEST_F(ServiceFrameworkTest, FailingCustomControlRestoresStatusAndIsLogged) {
  StartService();
  service.ControlHandler(200, 0, 0);
  service.ControlHandler(201, 0, 0);
  service.ControlHandler(SERVICE_CONTROL_INTERROGATE, 0, 0);
  // The custom control is handled without the caller waiting, so the test polls the event log;
  // neither 201's false nor the interrogate may change the status.
  ASSERT_TRUE(WaitUntil([&] { return root.ReadFile("sim/eventlog.jsonl").find("custom message(200)") != std::string::npos; },
                        std::chrono::seconds(5)));
  EXPECT_NE(root.ReadFile("sim/eventlog.jsonl").find("Service failed in custom message(200): boom"), std::string::npos);
  EXPECT_EQ(service.Status(), csRunning);
}

TEST_F(ServiceFrameworkTest, StartThatRefusesEndsWithoutRunning) {
  service.SetOnStart([](TService&, bool& started) { started = false; });
  // This is called on the test thread itself. Because start is refused it returns instead of
  // blocking, and runner is never started, so TearDown sends no stop.
  service.RunServiceMain({"TestService"});
  EXPECT_EQ(service.Status(), csStopped);
}

TEST(TaskQueue, SynchronizeRunsOnTheQueueThreadAndCarriesErrors) {
  TTaskQueue queue;
  std::thread::id queueThread;
  std::thread loop([&] {
    queueThread = std::this_thread::get_id();
    queue.Run();
  });
  std::thread::id ranOn;
  // Synchronize waits until the task has run on the loop thread and rethrows the task's exception
  // to the caller, as the next line checks.
  queue.Synchronize([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, queueThread);
  EXPECT_THROW(queue.Synchronize([] { throw std::runtime_error("bad"); }), std::runtime_error);
  // A posted task that fails does not end the loop.
  queue.Post([] { throw std::runtime_error("posted"); });
  int value = 0;
  queue.Synchronize([&] { value = 1; });
  EXPECT_EQ(value, 1);
  queue.Quit();
  loop.join();
  // After Quit and join, Synchronize throws rather than waiting for a loop that no longer runs.
  EXPECT_THROW(queue.Synchronize([] {}), std::runtime_error);
}

}  // namespace
}  // namespace kestrum

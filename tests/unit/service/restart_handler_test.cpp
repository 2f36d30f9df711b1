// The restart handler: every Throwing message starts the restart helper once,
// from the handler's own thread, outside the logger's lock; other levels and a
// missing helper start nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "service/host/restart_handler.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using std::chrono::seconds;
using testing::TempRoot;
using testing::TLogCapture;
using testing::WaitUntil;

struct TStart {
  platform::TLaunchRequest Request;
  std::thread::id Thread;
};

class RestartHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { FRoot.WriteFile("opt/kestrum-restart", "#!/bin/sh\n"); }

  std::unique_ptr<TRestartLoggerHandler> MakeHandler(const std::string& AHelper) {
    auto handler = std::make_unique<TRestartLoggerHandler>(
        logThrowing, AHelper, "KestrumStationKeeper", [this](const platform::TLaunchRequest& ARequest) {
          // Logged from the launcher: lost if the logger's lock were held.
          TLogger::Info("launcher ran");
          std::lock_guard lock(FLock);
          FStarts.push_back({ARequest, std::this_thread::get_id()});
        });
    handler->SetActive(true);
    return handler;
  }

  std::vector<TStart> Starts() {
    std::lock_guard lock(FLock);
    return FStarts;
  }

  TempRoot FRoot;
  TLogCapture FLog{logFinest};
  std::mutex FLock;
  std::vector<TStart> FStarts;
};

TEST_F(RestartHandlerTest, EachThrowingMessageStartsTheHelperOnceFromItsOwnThread) {
  auto handler = MakeHandler(FRoot / "opt/kestrum-restart");
  TLogger::Warning("a warning is no restart request");
  TLogger::Throwing("Error in a ping thread boom");
  ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 1; }, seconds(10)));
  const TStart first = Starts()[0];
  EXPECT_EQ(first.Request.Program, FRoot / "opt/kestrum-restart");
  EXPECT_EQ(first.Request.Arguments, std::vector<std::string>{"KestrumStationKeeper"});
  EXPECT_FALSE(first.Request.SessionId.has_value());
  EXPECT_NE(first.Thread, std::this_thread::get_id());
  ASSERT_TRUE(WaitUntil([&] { return FLog.Count("launcher ran") == 1; }, seconds(10)));

  // No suppression: each request starts it again.
  TLogger::Throwing("Error in License Manager boom");
  TLogger::Throwing("Number of socket error is exceeded. It is time to restart.");
  ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 3; }, seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Starts().size(), 3u);
  EXPECT_EQ(FLog.Count("launcher ran"), 3);
}

TEST_F(RestartHandlerTest, AnInactiveHandlerStartsNothing) {
  auto handler = MakeHandler(FRoot / "opt/kestrum-restart");
  handler->SetActive(false);
  TLogger::Throwing("Error in a ping thread boom");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Starts().empty());
}

TEST_F(RestartHandlerTest, AMissingHelperStartsNothingAndIsSaidOnce) {
  auto handler = MakeHandler(FRoot / "opt/missing");
  TLogger::Throwing("Error in a ping thread boom");
  TLogger::Throwing("Error in a ping thread boom");
  const std::string said = "The restart helper " + (FRoot / "opt/missing") + " is missing: the service cannot restart itself";
  ASSERT_TRUE(WaitUntil([&] { return FLog.Has(said); }, seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Starts().empty());
  EXPECT_EQ(FLog.Count(said), 1);
}

TEST_F(RestartHandlerTest, AHelperThatCannotStartIsLoggedAndTheNextRequestTriesAgain) {
  int attempts = 0;
  std::mutex lock;
  TRestartLoggerHandler handler(logThrowing, FRoot / "opt/kestrum-restart", "KestrumStationKeeper",
                                [&](const platform::TLaunchRequest&) {
                                  std::lock_guard guard(lock);
                                  ++attempts;
                                  throw std::runtime_error("no such luck");
                                });
  handler.SetActive(true);
  TLogger::Throwing("Error in a ping thread boom");
  TLogger::Throwing("Error in a ping thread boom");
  ASSERT_TRUE(WaitUntil([&] { return FLog.Count("The restart helper could not be started - no such luck") == 2; },
                        seconds(10)));
  std::lock_guard guard(lock);
  EXPECT_EQ(attempts, 2);
}

}  // namespace
}  // namespace kestrum

// The process-wide logger: the two gates, the stamp, handler order and lifetime,
// and that logging never raises or deadlocks.
#include "common/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrum {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps what reaches it, without the stamp.
class TRecordingHandler : public TLoggerHandler {
 public:
  explicit TRecordingHandler(int ALevel, bool AActive = true) : TLoggerHandler(ALevel) { SetActive(AActive); }
  ~TRecordingHandler() override { TLogger::UnregisterHandler(this); }

  void Notify(const std::string& AMessage) override {
    std::lock_guard lock(FLock);
    FLines.push_back(AMessage);
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(FLock);
    std::vector<std::string> texts;
    for (const std::string& line : FLines) texts.push_back(line.substr(kStampLength));
    return texts;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(FLock);
    return FLines;
  }

  static constexpr size_t kStampLength = std::char_traits<char>::length("[05.03.2025 14:07:09.042] ");

 private:
  std::mutex FLock;
  std::vector<std::string> FLines;
};

class TLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { FSavedMainLevel = TLogger::GetMainLevel(); }
  void TearDown() override { TLogger::SetMainLevel(FSavedMainLevel); }

 private:
  int FSavedMainLevel = 7;
};

// A TDateTime for a local date and time.
TDateTime MakeDateTime(std::chrono::year_month_day date, int h, int n, int s, int ms) {
  using namespace std::chrono;
  const auto days = (sys_days{date} - sys_days{1899y / December / 30}).count();
  return static_cast<double>(days) + (((h * 60.0 + n) * 60.0 + s) * 1000.0 + ms) / 86400000.0;
}

TEST(TLoggerTimeStamp, FormatsDayMonthYearAndMilliseconds) {
  using namespace std::chrono;
  struct Case {
    TDateTime Value;
    const char* Expected;
  };
  const Case cases[] = {
      {MakeDateTime(2025y / March / 5, 14, 7, 9, 42), "[05.03.2025 14:07:09.042] "},
      {MakeDateTime(2024y / February / 29, 0, 0, 0, 0), "[29.02.2024 00:00:00.000] "},
      {MakeDateTime(1999y / December / 31, 23, 59, 59, 999), "[31.12.1999 23:59:59.999] "},
      // Rounds to whole milliseconds first: never ".1000", and the day moves on.
      {MakeDateTime(2024y / December / 31, 23, 59, 59, 999) + 0.0006 / 86400.0, "[01.01.2025 00:00:00.000] "},
  };
  for (const Case& c : cases) EXPECT_EQ(TLogger::FormatTimeStamp(c.Value), c.Expected);
}

TEST(TLoggerTimeStamp, CurrentStampHasThePattern) {
  EXPECT_TRUE(std::regex_match(TLogger::TimeStamp(),
                               std::regex(R"(\[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}\] )")));
}

TEST_F(TLoggerTest, LineIsStampThenText) {
  TRecordingHandler handler(logFinest);
  TLogger::Info("service started");
  const auto lines = handler.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}\] service started)")));
}

TEST_F(TLoggerTest, MessagePassesBothGatesOnlyWhenActive) {
  struct Case {
    int MainLevel;
    int HandlerLevel;
    bool Active;
    int MessageLevel;
    bool Passes;
  };
  const Case cases[] = {
      {7, logFine, true, logFine, true},       // a threshold admits its own level
      {7, logFine, true, logFiner, false},     // the handler's gate
      {logInfo, logFinest, true, logFine, false},  // the main gate
      {logInfo, logFinest, true, logInfo, true},
      {7, logFinest, false, logThrowing, false},  // an inactive handler sees nothing
      {7, logThrowing, true, logThrowing, true},
      {7, logThrowing, true, logWarning, false},
      {logInfo, logThrowing, true, logThrowing, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "main " << c.MainLevel << " handler " << c.HandlerLevel << " active "
                                      << c.Active << " message " << c.MessageLevel);
    TLogger::SetMainLevel(c.MainLevel);
    TRecordingHandler handler(c.HandlerLevel, c.Active);
    EXPECT_EQ(TLogger::IsEnabled(c.MessageLevel), c.Passes);
    TLogger::LogMessage(c.MessageLevel, "text");
    EXPECT_EQ(handler.Texts().size(), c.Passes ? 1u : 0u);
  }
}

TEST_F(TLoggerTest, EachLevelOperationLogsAtItsLevel) {
  TRecordingHandler handler(logFine);
  TLogger::Throwing("0");
  TLogger::Warning("1");
  TLogger::Severe("2");
  TLogger::Info("3");
  TLogger::Fine("4");
  TLogger::Finer("5");
  TLogger::Finest("6");
  EXPECT_THAT(handler.Texts(), ElementsAre("0", "1", "2", "3", "4"));
}

TEST_F(TLoggerTest, HandlersAreCalledInRegistrationOrderUntilDestroyed) {
  std::vector<std::string> order;
  struct TNamed : TRecordingHandler {
    TNamed(std::string AName, std::vector<std::string>& AOrder)
        : TRecordingHandler(logFinest), FName(std::move(AName)), FOrder(AOrder) {}
    ~TNamed() override { TLogger::UnregisterHandler(this); }
    void Notify(const std::string&) override { FOrder.push_back(FName); }
    std::string FName;
    std::vector<std::string>& FOrder;
  };
  TNamed first("first", order);
  {
    TNamed second("second", order);
    TNamed third("third", order);
    TLogger::Info("x");
  }
  TLogger::Info("y");
  EXPECT_THAT(order, ElementsAre("first", "second", "third", "first"));
}

TEST_F(TLoggerTest, FailingHandlerNeitherRaisesNorSilencesTheOthers) {
  struct TFailing : TLoggerHandler {
    TFailing() : TLoggerHandler(logFinest) { SetActive(true); }
    ~TFailing() override { TLogger::UnregisterHandler(this); }
    void Notify(const std::string&) override { throw std::runtime_error("disk full"); }
  };
  TFailing failing;
  TRecordingHandler after(logThrowing);
  EXPECT_NO_THROW(TLogger::Throwing("restart needed"));
  EXPECT_THAT(after.Texts(), ElementsAre("restart needed"));
}

TEST_F(TLoggerTest, HandlerThatLogsDoesNotDeadlock) {
  struct TEchoing : TRecordingHandler {
    TEchoing() : TRecordingHandler(logFinest) {}
    ~TEchoing() override { TLogger::UnregisterHandler(this); }
    void Notify(const std::string& AMessage) override {
      TRecordingHandler::Notify(AMessage);
      TLogger::Severe("echo");  // dropped: this thread already holds the logger
    }
  };
  TEchoing echoing;
  TLogger::Info("once");
  EXPECT_THAT(echoing.Texts(), ElementsAre("once"));
}

TEST_F(TLoggerTest, ConcurrentCallersNeverInterleave) {
  // Notify is never entered twice at once: a handler may keep state without a lock.
  struct TChecking : TLoggerHandler {
    TChecking() : TLoggerHandler(logFinest) { SetActive(true); }
    ~TChecking() override { TLogger::UnregisterHandler(this); }
    void Notify(const std::string&) override {
      if (FInside.exchange(true)) FOverlaps++;
      std::this_thread::yield();
      FCount++;
      FInside.store(false);
    }
    std::atomic<bool> FInside{false};
    std::atomic<int> FOverlaps{0};
    std::atomic<int> FCount{0};
  };
  TChecking checking;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) TLogger::Info("line");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(checking.FOverlaps.load(), 0);
  EXPECT_EQ(checking.FCount.load(), 2000);
}

TEST_F(TLoggerTest, ClosedMainGateStillLetsInfoAndAboveThrough) {
  TLogger::SetMainLevel(logInfo);
  TRecordingHandler handler(logFinest);
  TLogger::Fine("dropped");
  TLogger::Info("kept");
  TLogger::Warning("kept too");
  EXPECT_THAT(handler.Texts(), ElementsAre("kept", "kept too"));
  TLogger::SetMainLevel(-1);
  TLogger::Throwing("nothing passes");
  EXPECT_THAT(handler.Texts(), ElementsAre("kept", "kept too"));
}

TEST_F(TLoggerTest, NoHandlerMeansNothingIsEnabled) {
  TLogger::SetMainLevel(7);
  EXPECT_FALSE(TLogger::IsEnabled(logThrowing));
  TRecordingHandler inactive(logFinest, false);
  EXPECT_FALSE(TLogger::IsEnabled(logThrowing));
  EXPECT_THAT(inactive.Texts(), IsEmpty());
}

}  // namespace
}  // namespace kestrum

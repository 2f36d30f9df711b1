// The file and event-log handlers, and the controller thread that drives the file
// log from "loglevel" and "NoLogDate" in the key store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file_log_controller.h"
#include "common/logger.h"
#include "common/logger_handlers.h"
#include "common/utils.h"
#include "platform/platform.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr std::uintmax_t kMB = 1024 * 1024;
// Matches the stamp before each line: bracketed day.month.year and time with milliseconds, then a
// space. That is 26 characters in all, the length the tail and number checks below rely on.
const char* const kStamp = R"(\[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}\] )";

struct TEvent {
  std::string Source;
  std::uint32_t Id;
  std::string Text;
};

// Keeps error reports under a mutex, since the controller thread writes them while the test reads.
// Information reports are dropped.
class TRecordingEventLog : public platform::IEventLog {
 public:
  void ReportError(std::string_view source, std::uint32_t eventId, std::string_view text) override {
    std::lock_guard lock(FLock);
    FEvents.push_back({std::string(source), eventId, std::string(text)});
  }
  void ReportInformation(std::string_view, std::uint32_t, std::string_view) override {}
  std::vector<TEvent> Events() {
    std::lock_guard lock(FLock);
    return FEvents;
  }

 private:
  std::mutex FLock;
  std::vector<TEvent> FEvents;
};

// The sim backend with an event log that the test can read back.
class TRecordingPlatform : public platform::IPlatform {
 public:
  // Takes ownership of the sim platform and forwards every part to it except EventLog. EventLog
  // returns the recording log, which the test reads through FEventLog.
  explicit TRecordingPlatform(std::unique_ptr<platform::IPlatform> inner) : FInner(std::move(inner)) {}
  std::string_view Name() const override { return FInner->Name(); }
  const platform::Folders& GetFolders() const override { return FInner->GetFolders(); }
  platform::IKeyStore& KeyStore() override { return FInner->KeyStore(); }
  platform::ISystemInfo& SystemInfo() override { return FInner->SystemInfo(); }
  platform::IAccounts& Accounts() override { return FInner->Accounts(); }
  platform::IServiceControl& ServiceControl() override { return FInner->ServiceControl(); }
  platform::ITerminalServices& TerminalServices() override { return FInner->TerminalServices(); }
  platform::ISessionMonitor& SessionMonitor() override { return FInner->SessionMonitor(); }
  platform::IPower& Power() override { return FInner->Power(); }
  platform::IEventLog& EventLog() override { return FEventLog; }
  TRecordingEventLog FEventLog;

 private:
  std::unique_ptr<platform::IPlatform> FInner;
};

// Keeps the texts that reach it, without the stamp.
class TRecordingHandler : public TLoggerHandler {
 public:
  TRecordingHandler() : TLoggerHandler(logFinest) { SetActive(true); }
  // Unregisters on destruction so that TLogger stops notifying a handler that no longer exists.
  ~TRecordingHandler() override { TLogger::UnregisterHandler(this); }
  void Notify(const std::string& AMessage) override {
    std::lock_guard lock(FLock);
    // Strips the stamp so that Count can compare the bare message text.
    FTexts.push_back(std::regex_replace(AMessage, std::regex(kStamp), ""));
  }
  int Count(const std::string& text) {
    std::lock_guard lock(FLock);
    return static_cast<int>(std::count(FTexts.begin(), FTexts.end(), text));
  }

 private:
  std::mutex FLock;
  std::vector<std::string> FTexts;
};

// A clock the test sets; counts how often the controller asked it.
struct TFakeClock {
  // Read and set from different threads, hence atomic. FCalls is how tests tell that the
  // controller has made another pass.
  std::atomic<double> FNow{45000.5};
  std::atomic<int> FCalls{0};
  TFileLogControllerThread::TClock Get() {
    return [this] {
      FCalls++;
      return FNow.load();
    };
  }
};

// Checks every millisecond for up to 20 seconds and returns false on timeout. A stuck thread then
// fails an ASSERT instead of hanging the run.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The last bytes of a file.
std::string ReadTail(const fs::path& path, std::uintmax_t count) {
  const std::uintmax_t size = fs::file_size(path);
  std::ifstream in(path, std::ios::binary);
  // A file shorter than count is read whole, from offset 0.
  in.seekg(static_cast<std::streamoff>(size > count ? size - count : 0));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A file of the given size; sparse, so megabytes cost nothing.
void MakeFile(const fs::path& path, std::uintmax_t size) {
  fs::create_directories(path.parent_path());
  // Writes one byte first so the file exists, then resize_file extends it to the requested size.
  std::ofstream(path, std::ios::binary) << "x";
  fs::resize_file(path, size);
}

std::optional<int> StoredLogLevel() {
  try {
    // A missing or unreadable value raises ERegistryError, which maps to nullopt so tests can
    // expect an absent value.
    return TUtils::ReadIntegerRegistryKey("loglevel");
  } catch (const ERegistryError&) {
    return std::nullopt;
  }
}

std::optional<TDateTime> StoredNoLogDate() {
  try {
    return TUtils::ReadDateRegistryKey("NoLogDate");
  } catch (const ERegistryError&) {
    return std::nullopt;
  }
}

class TFileLogTest : public ::testing::Test {
 protected:
  TFileLogTest() {
    // Installs a sim platform rooted in the temporary folder and wrapped so that its event log
    // records. SetCurrent hands back the previous platform, and the destructor restores it along
    // with the saved main level.
    auto recording =
        std::make_unique<TRecordingPlatform>(platform::CreateSimPlatform(platform::Folders(FRoot.Path())));
    FEventLog = &recording->FEventLog;
    FPrevious = platform::SetCurrent(std::move(recording));
    FSavedMainLevel = TLogger::GetMainLevel();
    TLogger::SetMainLevel(7);
  }
  ~TFileLogTest() override {
    TLogger::SetMainLevel(FSavedMainLevel);
    platform::SetCurrent(std::move(FPrevious));
  }

  // Logs lives under the sim data folder, so every test writes inside its own temporary root.
  fs::path LogPath(std::string_view name = "ks.log") const { return fs::path(GetDataFolder()) / "Logs" / name; }

  // A controller that polls every millisecond; the main level is set to a value
  // no poll writes, so that WaitForPoll can see the first polling pass.
  std::unique_ptr<TFileLogControllerThread> StartController(TLoggerHandler& handler,
                                                            TFileLogControllerThread::TClock clock = Now) {
    TLogger::SetMainLevel(99);
    // The handler is declared before the controller in each test, so the handler is destroyed
    // after it.
    return std::make_unique<TFileLogControllerThread>(&handler, 1ms, std::move(clock));
  }
  static bool WaitForPoll() {
    // The value 99 changes only when a poll sets the main level from the store.
    return WaitUntil([] { return TLogger::GetMainLevel() != 99; });
  }

  testing::TempRoot FRoot;
  TRecordingEventLog* FEventLog = nullptr;

 private:
  std::unique_ptr<platform::IPlatform> FPrevious;
  int FSavedMainLevel = 7;
};

// ---- file handler ----------------------------------------------------------------

TEST_F(TFileLogTest, ActivationCreatesFolderAndPrivateFileOfStampedLines) {
  // The arguments are the handler's level, the size limit in megabytes and the file path.
  TFileLoggerHandler handler(logFinest, 10, LogPath().string());
  EXPECT_FALSE(fs::exists(LogPath().parent_path()));  // not opened when created
  handler.SetActive(true);
  ASSERT_TRUE(handler.Active());
  TLogger::Info("first");
  TLogger::Fine("second");

  EXPECT_TRUE(std::regex_match(ReadAll(LogPath()),
                               std::regex(std::string(kStamp) + "first\r\n" + kStamp + "second\r\n")));
  const fs::perms perms = fs::status(LogPath()).permissions();
  // Group read may stay, but others get nothing and the group may neither write nor execute.
  EXPECT_EQ(perms & (fs::perms::others_all | fs::perms::group_write | fs::perms::group_exec), fs::perms::none);
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(LogPath().parent_path()))
    entries.push_back(entry.path().filename().string());
  EXPECT_THAT(entries, ElementsAre("ks.log"));  // nothing left over from making it
}

TEST_F(TFileLogTest, ActivationRotatesAtTheLimitInWholeMegabytes) {
  struct Case {
    const char* Name;
    std::optional<std::uintmax_t> LogSize;  // nullopt: no log file
    int Limit;
    bool Rotates;
  };
  // Sizes are compared in whole megabytes rounded down. 9.9 MB counts as 9 and stays under a limit
  // of 10, while exactly 10 MB rotates.
  const Case cases[] = {
      {"twelve.log", 12 * kMB, 10, true},
      {"nine_point_nine.log", 9 * kMB + 9 * kMB / 10, 10, false},
      {"just_below.log", 10 * kMB - 1, 10, false},  // 9 MB rounded down
      {"exactly.log", 10 * kMB, 10, true},
      // 0 is the default limit, 10 MB.
      {"small_limit0.log", 100, 0, false},
      {"eleven_limit0.log", 11 * kMB, 0, true},
      {"one_limit1.log", kMB, 1, true},
      // Nothing to rotate: the previous backup stays.
      {"missing_limit1.log", std::nullopt, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path log = LogPath(c.Name);
    const fs::path bak = fs::path(log).replace_extension(".bak");
    // A seven-byte backup shows afterwards whether rotation replaced it.
    MakeFile(bak, 7);  // an older backup
    if (c.LogSize) MakeFile(log, *c.LogSize);

    TFileLoggerHandler handler(logFinest, c.Limit, log.string());
    EXPECT_EQ(handler.BackupFileName(), bak.string());
    handler.SetActive(true);
    ASSERT_TRUE(handler.Active());
    TLogger::Info("marker");
    // Switched off before the file is read back.
    handler.SetActive(false);

    // "[dd.mm.yyyy hh:nn:ss.zzz] marker\r\n"
    const std::uintmax_t lineSize = 26 + 8;
    // Only the last line is checked, since the content before it may be the sparse filler.
    EXPECT_TRUE(std::regex_match(ReadTail(log, lineSize), std::regex(std::string(kStamp) + "marker\r\n")));
    if (c.Rotates) {
      // After rotation, the backup has the old log's full size and the new log holds only the
      // marker line.
      EXPECT_EQ(fs::file_size(bak), *c.LogSize);  // the old log replaced the older backup
      EXPECT_EQ(fs::file_size(log), lineSize);
    } else {
      EXPECT_EQ(fs::file_size(bak), 7u);
      // Without rotation, the marker is appended to whatever was there, or to a new empty file.
      EXPECT_EQ(fs::file_size(log), c.LogSize.value_or(0) + lineSize);
    }
  }
}

TEST_F(TFileLogTest, EveryActivationChecksTheSizeAgain) {
  TFileLoggerHandler handler(logFinest, 1, LogPath().string());
  handler.SetActive(true);
  TLogger::Info("one");
  handler.SetActive(false);
  TLogger::Info("while off");
  fs::resize_file(LogPath(), kMB);  // grown to the limit meanwhile
  // The size is checked at this activation, and 1 MB reaches the limit of 1, so the file moves to
  // the backup.
  handler.SetActive(true);
  handler.SetActive(true);  // already active: no second rotation
  TLogger::Info("two");

  EXPECT_EQ(fs::file_size(handler.BackupFileName()), kMB);
  // The backup begins with the line written before the resize; the rest is the zeros the resize
  // added.
  EXPECT_TRUE(std::regex_search(ReadAll(handler.BackupFileName()), std::regex("^" + std::string(kStamp) + "one\r\n")));
  EXPECT_TRUE(std::regex_match(ReadAll(LogPath()), std::regex(std::string(kStamp) + "two\r\n")));
}

// While it runs, the file moves aside each time it reaches the limit: no line
// is lost and none is cut, and the file never grows much past the limit.
TEST_F(TFileLogTest, TheFileRotatesAtTheLimitWhileItIsWritten) {
  TFileLoggerHandler handler(logFinest, 1, LogPath().string());
  handler.SetActive(true);
  const std::string filler(1000, 'x');
  // Each line is 26 + 5 + 1 + 1000 + 2 = 1034 bytes, so 2500 lines make about 2.58 MB against a 1
  // MB limit.
  const int lines = 2500;  // about 2.5 MB: two rotations
  for (int i = 0; i < lines; ++i) TLogger::Info(fmt::format("{:05} {}", i, filler));
  TLogger::Info("last");

  const std::string backup = ReadAll(handler.BackupFileName());
  const std::string current = ReadAll(LogPath());
  // Rotation happens only after a line has taken the file to the limit. The backup can therefore
  // pass 1 MB by up to one line, under 1100 bytes.
  EXPECT_LE(backup.size(), kMB + 1100);
  EXPECT_GE(backup.size(), kMB);
  EXPECT_LT(current.size(), kMB);
  EXPECT_NE(current.find("last"), std::string::npos);
  // The two files hold the newest lines without a gap: the backup ends where the file begins.
  const auto firstNumber = [](const std::string& AText) { return std::stoi(AText.substr(26, 5)); };
  const int firstInCurrent = firstNumber(current);
  // The last "] " in the backup ends its final stamp, and the five digits after it are that line's
  // number.
  const int lastInBackup = std::stoi(backup.substr(backup.rfind("] ") + 2, 5));
  EXPECT_EQ(lastInBackup + 1, firstInCurrent);
  // The backup ends with a complete line, not a cut one.
  EXPECT_EQ(backup.substr(backup.size() - 2), "\r\n");
}

// The disk's free share, one look a second: the log stops under 5 % and goes on
// only above 10 %, and the journal says so once each time.
TEST_F(TFileLogTest, TheLogStopsWhileItsDiskIsNearlyFullAndGoesOnWithRoomAgain) {
  double free = 0.5;
  std::chrono::steady_clock::time_point now{};
  // The handler takes a free-share source and a clock, which replace the real disk and the steady
  // clock.
  TFileLoggerHandler handler(logFinest, 10, LogPath().string(), [&]() -> std::optional<double> { return free; },
                             [&] { return now; });
  handler.SetActive(true);
  struct Step {
    double Free;
    const char* Line;
    bool Written;
  };
  const Step steps[] = {
      {0.50, "a", true},   {0.051, "b", true},  {0.049, "c", false},  // under 5 %: stops
      {0.07, "d", false},  {0.10, "e", false},                        // not above 10 % yet
      {0.11, "f", true},   {0.06, "g", true},                         // goes on; 6 % is not under 5 %
      {0.01, "h", false},  {0.90, "i", true},
  };
  for (const Step& step : steps) {
    free = step.Free;
    // A second between lines makes the gate ask the disk again for every line.
    now += 1s;
    TLogger::Info(std::string("line ") + step.Line);
  }
  const std::string text = ReadAll(LogPath());
  for (const Step& step : steps) {
    EXPECT_EQ(text.find(std::string("line ") + step.Line + "\r\n") != std::string::npos, step.Written)
        << step.Line << " at " << step.Free;
  }
  int stops = 0;
  int resumes = 0;
  for (const TEvent& event : FEventLog->Events()) {
    stops += event.Text.find(" stops: its disk has less than 5 % free") != std::string::npos;
    resumes += event.Text.find(" goes on: its disk has more than 10 % free") != std::string::npos;
  }
  // Two stops (c and h) and two resumes (f and i). Lines written while stopped add no further
  // reports.
  EXPECT_EQ(stops, 2);
  EXPECT_EQ(resumes, 2);
}

TEST(TLogSpaceGate, TheDiskIsAskedAtMostOnceASecond) {
  int asked = 0;
  std::chrono::steady_clock::time_point now{};
  TLogSpaceGate gate(
      [&]() -> std::optional<double> {
        ++asked;
        return 0.01;
      },
      [&] { return now; });
  // The first look asks at once, and 0.01 is under 5 %, so the gate closes.
  EXPECT_EQ(gate.Look(), TLogSpaceGate::TChange::Stopped);
  // A hundred steps of 5 ms add up to half a second, so none of these looks asks the disk.
  for (int i = 0; i < 100; ++i) {
    now += 5ms;
    EXPECT_EQ(gate.Look(), TLogSpaceGate::TChange::None);
  }
  EXPECT_EQ(asked, 1);
  // A full second later the disk is asked again. The share is still low, so the gate stays closed.
  now += 1s;
  gate.Look();
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(gate.Open());
}

TEST(TLogSpaceGate, AnUnknownShareLeavesTheLogAsItIs) {
  // Built with only the share source. An unknown share changes nothing, so the gate stays open.
  TLogSpaceGate gate([]() -> std::optional<double> { return std::nullopt; });
  EXPECT_EQ(gate.Look(), TLogSpaceGate::TChange::None);
  EXPECT_TRUE(gate.Open());
}

TEST_F(TFileLogTest, BackupNameReplacesTheExtension) {
  // Only the last extension is replaced, and a name without one gains .bak.
  EXPECT_EQ(TFileLoggerHandler(0, 0, "/x/Logs/ks.log").BackupFileName(), "/x/Logs/ks.bak");
  EXPECT_EQ(TFileLoggerHandler(0, 0, "/x/Logs/stationdesk.7.log").BackupFileName(), "/x/Logs/stationdesk.7.bak");
  EXPECT_EQ(TFileLoggerHandler(0, 0, "/x/Logs/plain").BackupFileName(), "/x/Logs/plain.bak");
}

TEST_F(TFileLogTest, FileThatCannotBeOpenedLeavesHandlerOffAndCallersUndisturbed) {
  // A regular file where the folder should be makes folder creation fail.
  MakeFile(FRoot / "blocker", 1);  // a file where the folder should be
  TFileLoggerHandler handler(logFinest, 10, FRoot / "blocker/ks.log");
  handler.SetActive(true);
  EXPECT_FALSE(handler.Active());
  // Logging with the failed handler in place must not throw into the caller.
  EXPECT_NO_THROW(TLogger::Throwing("lost"));
}

TEST_F(TFileLogTest, ExistingFileReadableByOthersIsNarrowed) {
  MakeFile(LogPath(), 10);
  // The permissions of an existing file are narrowed when the handler opens it.
  fs::permissions(LogPath(), fs::perms::others_read, fs::perm_options::add);
  TFileLoggerHandler handler(logFinest, 10, LogPath().string());
  handler.SetActive(true);
  EXPECT_EQ(fs::status(LogPath()).permissions() & fs::perms::others_all, fs::perms::none);
}

// ---- event-log handler -------------------------------------------------------------

TEST_F(TFileLogTest, EventLogGetsStampedTextUnderItsSourceAndId) {
  // At level logThrowing the handler ignores Warning and passes only Throwing.
  TEventLogLoggerHandler handler(logThrowing, "Kestrum Guard");
  handler.SetActive(true);
  TLogger::Warning("not for the event log");
  TLogger::Throwing("restart needed");
  const auto events = FEventLog->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Source, "Kestrum Guard");
  EXPECT_EQ(events[0].Id, 0x20000001u);
  EXPECT_TRUE(std::regex_match(events[0].Text, std::regex(std::string(kStamp) + "restart needed")));
}

TEST(TEventLogLoggerHandlerSim, WritesToTheSimulatedEventLog) {
  testing::TempRoot root;
  // ScopedPlatform installs the plain sim backend. Its event log goes to sim/eventlog.jsonl in the
  // root, one JSON object per line.
  testing::ScopedPlatform sim(root);
  TEventLogLoggerHandler handler(logThrowing, "Kestrum Guard");
  handler.SetActive(true);
  TLogger::Throwing("restart needed");
  const auto line = nlohmann::json::parse(root.ReadFile("sim/eventlog.jsonl"));
  EXPECT_EQ(line["source"], "Kestrum Guard");
  EXPECT_EQ(line["id"], 0x20000001);
  EXPECT_TRUE(std::regex_match(line["text"].get<std::string>(), std::regex(std::string(kStamp) + "restart needed")));
}

// ---- controller --------------------------------------------------------------------

TEST_F(TFileLogTest, StoredLogLevelDrivesFileLogAndMainLevel) {
  struct Case {
    const char* Name;
    std::function<void()> Store;
    int Expected;  // GetLogLevel
    int MainLevel;
  };
  // -1, a missing value and a value stored as text all count as off. Any stored level keeps the
  // main level at least at logInfo: 0 leaves it there, while 4 and 6 raise it to logFine and
  // logFinest.
  const Case cases[] = {
      {"missing", [] { TUtils::DeleteRegistryValue("loglevel"); }, -1, logInfo},
      {"off", [] { TUtils::WriteIntegerRegistryKey("loglevel", -1); }, -1, logInfo},
      {"not a number", [] { TUtils::WriteRegistryKey("loglevel", "4"); }, -1, logInfo},
      {"throwing only", [] { TUtils::WriteIntegerRegistryKey("loglevel", 0); }, 0, logInfo},
      {"fine", [] { TUtils::WriteIntegerRegistryKey("loglevel", 4); }, 4, logFine},
      {"finest", [] { TUtils::WriteIntegerRegistryKey("loglevel", 6); }, 6, logFinest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Store();
    // Each case gets a fresh handler and controller, so no state carries over from the previous
    // case.
    TFileLoggerHandler handler(logFinest, 10, LogPath().string());
    auto controller = StartController(handler);
    ASSERT_TRUE(WaitForPoll());
    EXPECT_EQ(controller->GetLogLevel(), c.Expected);
    // The file handler is active for every level except -1.
    EXPECT_EQ(handler.Active(), c.Expected != -1);
    EXPECT_EQ(TLogger::GetMainLevel(), c.MainLevel);
  }
}

TEST_F(TFileLogTest, ChangesInTheStoreAreFollowedWhileRunning) {
  TUtils::WriteIntegerRegistryKey("loglevel", 4);
  TFileLoggerHandler handler(logFinest, 10, LogPath().string());
  auto controller = StartController(handler);
  ASSERT_TRUE(WaitUntil([&] { return controller->GetLogLevel() == 4; }));
  TUtils::WriteIntegerRegistryKey("loglevel", -1);
  // Switching off shows on the handler, and the main level then drops back to logInfo.
  ASSERT_TRUE(WaitUntil([&] { return !handler.Active(); }));
  EXPECT_EQ(controller->GetLogLevel(), -1);
  EXPECT_EQ(TLogger::GetMainLevel(), logInfo);
  TUtils::WriteIntegerRegistryKey("loglevel", 5);
  ASSERT_TRUE(WaitUntil([&] { return controller->GetLogLevel() == 5; }));
}

TEST_F(TFileLogTest, FileAndEventLogSeeWhatTheirLevelsAdmit) {
  struct Case {
    std::optional<int> LogLevel;
    std::vector<std::string> InFile;
  };
  // With level 4 the file takes Fine and above, but not Finer.
  const Case cases[] = {
      {4, {"fine", "info", "warning", "throwing"}},
      {std::nullopt, {}},  // file log off; the event log still gets Throwing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.LogLevel.value_or(-1));
    // Each case starts without a log folder. An off file log then leaves nothing to read, and
    // ReadAll gives empty text.
    fs::remove_all(LogPath().parent_path());
    if (c.LogLevel) {
      TUtils::WriteIntegerRegistryKey("loglevel", *c.LogLevel);
    } else {
      TUtils::DeleteRegistryValue("loglevel");
    }
    // The count before is kept because both cases share the recording log.
    const size_t eventsBefore = FEventLog->Events().size();
    TFileLoggerHandler file(logFinest, 10, LogPath().string());
    TEventLogLoggerHandler events(logThrowing, "Kestrum Guard");
    events.SetActive(true);
    auto controller = StartController(file);
    ASSERT_TRUE(WaitForPoll());

    TLogger::Finer("finer");
    TLogger::Fine("fine");
    TLogger::Info("info");
    TLogger::Warning("warning");
    TLogger::Throwing("throwing");

    std::vector<std::string> inFile;
    std::istringstream lines(ReadAll(LogPath()));
    for (std::string line; std::getline(lines, line);) {
      // getline splits at LF, so both the stamp and the CR left on each line are removed.
      inFile.push_back(std::regex_replace(line, std::regex(std::string(kStamp) + "|\r"), ""));
    }
    EXPECT_EQ(inFile, c.InFile);
    const auto seen = FEventLog->Events();
    // Exactly one event per case, whatever the file level: the event-log handler works apart from
    // the controller.
    ASSERT_EQ(seen.size(), eventsBefore + 1);
    EXPECT_TRUE(seen.back().Text.ends_with("] throwing"));
  }
}

TEST_F(TFileLogTest, RaisedLevelLastsFortyEightHours) {
  TFakeClock clock;
  const TDateTime start = clock.FNow.load();
  TRecordingHandler messages;
  TFileLoggerHandler handler(logFinest, 10, LogPath().string());
  auto controller = StartController(handler, clock.Get());

  // SetLogLevel acts at once. It activates the handler, stores the level, and stores a reset date
  // 2.0 TDateTime days (48 hours) after the clock's time.
  controller->SetLogLevel(5);
  EXPECT_TRUE(handler.Active());
  EXPECT_EQ(controller->GetLogLevel(), 5);
  EXPECT_EQ(StoredLogLevel(), 5);
  const auto resetDate = StoredNoLogDate();
  ASSERT_TRUE(resetDate);
  EXPECT_NEAR(*resetDate, start + 2.0, 1e-9);

  // At the reset date itself the level holds: only a later time switches it off.
  clock.FNow = *resetDate;
  const int calls = clock.FCalls;
  // Two more clock reads mean that at least two date checks ran at exactly the reset date.
  ASSERT_TRUE(WaitUntil([&] { return clock.FCalls >= calls + 2; }));  // two date checks
  EXPECT_EQ(controller->GetLogLevel(), 5);
  EXPECT_EQ(StoredLogLevel(), 5);

  // One minute past the reset date, since 1/1440 of a day is a minute.
  clock.FNow = start + 2.0 + 1.0 / 1440;
  // Expiry switches the handler off, stores -1, removes the date and logs the reset message once.
  ASSERT_TRUE(WaitUntil([&] { return !handler.Active(); }));
  EXPECT_EQ(controller->GetLogLevel(), -1);
  EXPECT_EQ(StoredLogLevel(), -1);
  EXPECT_FALSE(StoredNoLogDate());
  EXPECT_EQ(messages.Count("It is time to reset logging"), 1);
  ASSERT_TRUE(WaitUntil([] { return TLogger::GetMainLevel() == logInfo; }));
}

TEST_F(TFileLogTest, RaisedLevelSurvivesARestart) {
  TFakeClock clock;
  {
    TFileLoggerHandler handler(logFinest, 10, LogPath().string());
    auto controller = StartController(handler, clock.Get());
    controller->SetLogLevel(5);
  }
  // 47 hours is still inside the 48-hour window.
  clock.FNow = clock.FNow + 47 * kOneHour;
  clock.FCalls = 0;
  TFileLoggerHandler handler(logFinest, 10, LogPath().string());
  auto controller = StartController(handler, clock.Get());
  // The first pass compares the stored date with the clock, the second polls.
  ASSERT_TRUE(WaitUntil([&] { return clock.FCalls >= 1; }));
  ASSERT_TRUE(WaitForPoll());
  // The raised level is read back from the store after the restart.
  EXPECT_EQ(controller->GetLogLevel(), 5);
}

TEST_F(TFileLogTest, SetLogLevelOffSwitchesOffAndForgetsTheResetDate) {
  TFileLoggerHandler handler(logFinest, 10, LogPath().string());
  auto controller = StartController(handler);
  controller->SetLogLevel(5);
  // Switching off through SetLogLevel also removes the stored reset date.
  controller->SetLogLevel(-1);
  EXPECT_FALSE(handler.Active());
  EXPECT_EQ(controller->GetLogLevel(), -1);
  EXPECT_EQ(StoredLogLevel(), -1);
  EXPECT_FALSE(StoredNoLogDate());
  // Resets the marker value so that WaitForPoll sees a poll made after the switch.
  TLogger::SetMainLevel(99);
  ASSERT_TRUE(WaitForPoll());  // and the next poll agrees
  EXPECT_FALSE(handler.Active());
}

TEST_F(TFileLogTest, MissingResetDateIsReportedEveryCheckAndChangesNothing) {
  // A raised level with no reset date stored.
  TUtils::WriteIntegerRegistryKey("loglevel", 6);
  TRecordingHandler messages;
  TFileLoggerHandler handler(logFinest, 10, LogPath().string());
  auto controller = StartController(handler);
  // Reaching two reports shows the message repeats on each check, while the level is neither reset
  // nor changed.
  ASSERT_TRUE(WaitUntil([&] { return messages.Count("There is no date of logging reset") >= 2; }));
  EXPECT_EQ(controller->GetLogLevel(), 6);
  EXPECT_EQ(StoredLogLevel(), 6);
}

TEST_F(TFileLogTest, StopWakesTheWaitingThread) {
  TFileLoggerHandler handler(logFinest, 10, LogPath().string());
  TLogger::SetMainLevel(99);
  // No clock argument is given, so the controller uses its default clock.
  auto controller = std::make_unique<TFileLogControllerThread>(&handler, std::chrono::hours(1));
  // The first pass checks the date, the second polls and then waits an hour.
  ASSERT_TRUE(WaitUntil([] { return TLogger::GetMainLevel() != 99; }));
  const auto before = std::chrono::steady_clock::now();
  // Destroying the controller stops it. The call must return well within 10 s although the poll
  // wait is an hour, so the wait has to be woken rather than run out.
  controller.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

}  // namespace
}  // namespace kestrum

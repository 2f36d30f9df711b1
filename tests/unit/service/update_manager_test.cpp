// The update manager under a stand-in servlet and a recording service manager:
// what an order downloads and starts, the events each outcome gives, which
// orders are refused, and what the start-up check finds in the update folder.
#include "service/serverlink/update_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::TempRoot;
using testing::WaitUntil;

// One update event as the context's AddUpdateEvent callback reports it: order id, installer file
// name, error text and success state; the defaulted == lets whole event lists be compared in one
// assertion.
struct TEvent {
  std::string Id, File, Error;
  bool State = false;
  bool operator==(const TEvent&) const = default;
};

// Lets gtest print an event as id/file/error/state in failure messages.
void PrintTo(const TEvent& e, std::ostream* os) { *os << e.Id << "/" << e.File << "/" << e.Error << "/" << e.State; }

// Wires a TUpdateContext to members that tests set before the manager exists and read afterward;
// every callback the manager's threads may call records under FLock.
class UpdateManagerTest : public ::testing::Test {
 protected:
  UpdateManagerTest() {
    // The update folder lies inside the temporary root, so tests can read its files and check its
    // permission bits.
    FContext.Folder = FRoot / "Update";
    FContext.ProgramFolder = "/opt/kestrum/";
    // The URL and TLS callbacks read the members when called, so a test that changes FUrl or
    // FTlsChecks before its first order changes what the manager sees.
    FContext.UpdateURL = [this] { return FUrl; };
    FContext.TlsChecksOn = [this] { return FTlsChecks; };
    FContext.AddUpdateEvent = [this](const std::string& AId, const std::string& AFile, const std::string& AError,
                                     bool AState) {
      std::lock_guard lock(FLock);
      FEvents.push_back({AId, AFile, AError, AState});
    };
    FContext.Send = [this](const THttpRequest& ARequest) {
      {
        std::lock_guard lock(FLock);
        FRequests.push_back(ARequest.Url);
      }
      // The answer is made after the lock is released, so an FAnswer that blocks does not keep
      // FLock from the checks that take it.
      return FAnswer(ARequest);
    };
    FContext.StartUnit = [this](const platform::TTransientUnit& AUnit) {
      std::lock_guard lock(FLock);
      FUnits.push_back(AUnit);
      // The installer's marker is there when the wrapper starts.
      FStartMarkerAtStart = FRoot.ReadFile("Update/kestrum-9.3.start");
      // The marker is read here because a start that fails leaves no marker behind, as the win-2
      // test shows.
      return FUnitResult;
    };
    // Pauses pass at once unless the thread is told to stop.
    FContext.Wait = [](std::chrono::milliseconds, std::stop_token AStop) { return !AStop.stop_requested(); };
    // Default answer: status 200 and a 25-byte script whose length equals the announced 25, so the
    // download counts as complete.
    FAnswer = [](const THttpRequest&) { return THttpResponse{200, ToBytes("#!/bin/sh\necho installed\n"), 25}; };
  }

  // The manager is made on first use, so a test body can set FAnswer, FUnitResult, FUrl or
  // FTlsChecks before it.
  TUpdateManager& Manager() {
    if (!FManager) FManager = std::make_unique<TUpdateManager>(FContext);
    return *FManager;
  }

  // Builds an <update id="…" file="…"> element and hands it to LoadFromXML, the way an order
  // arrives.
  void Order(const std::string& AId, const std::string& AFile) {
    pugi::xml_document document;
    auto update = document.append_child("update");
    update.append_attribute("id") = AId.c_str();
    update.append_attribute("file") = AFile.c_str();
    Manager().LoadFromXML(update);
  }

  // Waits until the manager's threads have done what the predicate waits for, then stops them.
  void Settle(const std::function<bool()>& ADone) {
    // The predicate runs under FLock, so it may read the recorded vectors directly; if the wait
    // times out, the test fails but Stop still runs.
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::lock_guard lock(FLock);
          return ADone();
        },
        10s));
    Manager().Stop();
  }

  // Returns a copy made under the lock, since manager threads may still append.
  std::vector<TEvent> Events() {
    std::lock_guard lock(FLock);
    return FEvents;
  }

  TempRoot FRoot;
  TUpdateContext FContext;
  std::string FUrl = "https://lab.example/kestrum/update";
  // Whether the context reports TLS checks as on; one refusal row turns this off.
  bool FTlsChecks = true;
  std::function<THttpResponse(const THttpRequest&)> FAnswer;
  platform::TServiceRequestResult FUnitResult = platform::TServiceRequestResult::Success();
  std::mutex FLock;
  std::vector<TEvent> FEvents;
  std::vector<std::string> FRequests;
  std::vector<platform::TTransientUnit> FUnits;
  // The .start marker's content at the moment StartUnit ran.
  std::string FStartMarkerAtStart;
  std::unique_ptr<TUpdateManager> FManager;
};

TEST_F(UpdateManagerTest, AnOrderIsDownloadedAndItsWrapperStartedWithTheExactCommand) {
  Order("upd-9", "kestrum-9.3.sh");
  Settle([&] { return !FUnits.empty(); });
  // Exactly one request: the file name appended to the update URL after a slash.
  ASSERT_EQ(FRequests, std::vector<std::string>{"https://lab.example/kestrum/update/kestrum-9.3.sh"});
  ASSERT_EQ(FUnits.size(), 1u);
  const std::string installer = FRoot / "Update/kestrum-9.3.sh";
  // The unit runs kestrum-install from the program folder with the installer's full path as its
  // only other argument.
  EXPECT_EQ(FUnits[0].Arguments, (std::vector<std::string>{"/opt/kestrum/kestrum-install", installer}));
  // Only the prefix of the unit name is fixed.
  EXPECT_TRUE(FUnits[0].Name.starts_with("kestrum-install-")) << FUnits[0].Name;
  // The start marker holds the order id and the file name on two lines.
  EXPECT_EQ(FStartMarkerAtStart, "upd-9\nkestrum-9.3.sh");
  EXPECT_EQ(FRoot.ReadFile("Update/kestrum-9.3.sh"), "#!/bin/sh\necho installed\n");
  struct stat folder {};
  ASSERT_EQ(::stat((FRoot / "Update").c_str(), &folder), 0);
  // The update folder is created with mode 0700, so only its owner can read, write or enter it.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  // Nothing but the installer and its marker: no temporary file stays.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FRoot / "Update"), {}), 2);
  // A successful start records no event.
  EXPECT_TRUE(Events().empty());
}

TEST_F(UpdateManagerTest, ARefusedDownloadGivesOneWin1AndStartsNothing) {
  // A 404 arrives as an HTTP error that carries status 404.
  FAnswer = [](const THttpRequest&) -> THttpResponse { throw EHttpError("HTTP error 404", 0, 404); };
  Order("upd-9", "kestrum-9.3.sh");
  Settle([&] { return !FEvents.empty(); });
  EXPECT_EQ(Events(), (std::vector<TEvent>{{"upd-9", "kestrum-9.3.sh", "win-1", false}}));
  // The refused download is not retried; the socket error in the retry test is.
  EXPECT_EQ(FRequests.size(), 1u);
  EXPECT_TRUE(FUnits.empty());
  // No partial installer is left in the folder.
  EXPECT_FALSE(FRoot.Exists("Update/kestrum-9.3.sh"));
}

TEST_F(UpdateManagerTest, AnOrderAlreadyHandledStartsNothing) {
  Order("upd-9", "kestrum-9.3.sh");
  Settle([&] { return !FUnits.empty(); });
  // The same id again, even with another file name, is ignored.
  Order("upd-9", "kestrum-9.3.sh");
  Order("upd-9", "other.sh");
  // When nothing should happen there is no condition to wait for, so a fixed pause gives the
  // threads time to act if they would.
  std::this_thread::sleep_for(200ms);
  Manager().Stop();
  EXPECT_EQ(FRequests.size(), 1u);
  EXPECT_EQ(FUnits.size(), 1u);
}

TEST_F(UpdateManagerTest, AShortOrSocketFailedDownloadIsTriedAgain) {
  int calls = 0;
  FAnswer = [&calls](const THttpRequest&) -> THttpResponse {
    ++calls;
    // First call: a connection error with a code but no HTTP status.
    if (calls == 1) throw EHttpError("Connection reset by peer", 104);
    if (calls == 2) return THttpResponse{200, ToBytes("half"), 25};  // less than announced
    return THttpResponse{200, ToBytes("#!/bin/sh\necho installed\n"), 25};
  };
  Order("upd-9", "kestrum-9.3.sh");
  Settle([&] { return !FUnits.empty(); });
  // Three requests: the socket error, the 4-byte body announced as 25, then the full script;
  // neither failed attempt gives an event.
  EXPECT_EQ(FRequests.size(), 3u);
  EXPECT_EQ(FRoot.ReadFile("Update/kestrum-9.3.sh"), "#!/bin/sh\necho installed\n");
  EXPECT_TRUE(Events().empty());
}

TEST_F(UpdateManagerTest, AWrapperThatCannotStartGivesWin2AndLeavesNoStartMarker) {
  // StartUnit fails as it would if a unit with that name already existed.
  FUnitResult = platform::TServiceRequestResult::Failure("Unit kestrum-install-1.service already exists.");
  Order("upd-9", "kestrum-9.3.sh");
  Settle([&] { return !FEvents.empty(); });
  EXPECT_EQ(Events(), (std::vector<TEvent>{{"upd-9", "kestrum-9.3.sh", "win-2", false}}));
  // The marker seen at start time is removed again when the start fails.
  EXPECT_FALSE(FRoot.Exists("Update/kestrum-9.3.start"));
}

// One order the manager must refuse: the update URL, the TLS setting and the file name used for
// it.
struct TRefusal {
  const char* Name;
  std::string Url;
  bool TlsChecks;
  std::string File;
};

void PrintTo(const TRefusal& c, std::ostream* os) { *os << c.Name; }

class UpdateRefusalTest : public UpdateManagerTest, public ::testing::WithParamInterface<TRefusal> {};

TEST_P(UpdateRefusalTest, IsReportedOnceAsWin4AndNothingIsFetched) {
  FUrl = GetParam().Url;
  FTlsChecks = GetParam().TlsChecks;
  Order("upd-9", GetParam().File);
  // The same order twice, to show that a refusal is reported only once.
  Order("upd-9", GetParam().File);
  std::this_thread::sleep_for(100ms);
  Manager().Stop();
  EXPECT_EQ(Events(), (std::vector<TEvent>{{"upd-9", GetParam().File, "win-4", false}}));
  EXPECT_TRUE(FRequests.empty());
  EXPECT_TRUE(FUnits.empty());
  // A refused order does not even create the update folder.
  EXPECT_FALSE(FRoot.Exists("Update"));
}

// Base URL shared by the rows that break a rule only through the TLS setting or the file name.
const std::string kHttps = "https://lab.example/kestrum/update";

// Each row breaks one rule: plain http; TLS checks off (with a .deb, a kind that succeeds
// elsewhere); a path with .., a subfolder, an absolute path, a backslash or a line break; a kind
// other than .sh or .deb; a bare extension; or no name.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateRefusalTest,
    ::testing::Values(TRefusal{"PlainHttp", "http://lab.example/kestrum/update", true, "kestrum-9.3.sh"},
                      TRefusal{"TlsChecksOff", kHttps, false, "kestrum-9.3.deb"},
                      TRefusal{"ParentFolder", kHttps, true, "../kestrum-9.3.sh"},
                      TRefusal{"Subfolder", kHttps, true, "bin/kestrum-9.3.sh"},
                      TRefusal{"AbsolutePath", kHttps, true, "/etc/cron.d/x.sh"},
                      TRefusal{"Backslash", kHttps, true, "..\\x.sh"},
                      TRefusal{"LineBreak", kHttps, true, "x\n.sh"},
                      TRefusal{"NoInstallerKind", kHttps, true, "setup-9.3.exe"},
                      TRefusal{"OnlyAnExtension", kHttps, true, ".deb"},
                      TRefusal{"Empty", kHttps, true, ""}),
    [](const ::testing::TestParamInfo<TRefusal>& info) { return std::string(info.param.Name); });

TEST_F(UpdateManagerTest, StopEndsARunningDownloadAtOnce) {
  std::atomic<bool> started{false};
  FAnswer = [&started](const THttpRequest& ARequest) -> THttpResponse {
    started = true;
    while (!ARequest.Cancelled()) std::this_thread::sleep_for(10ms);
    // Once cancelled, the answer ends as an HTTP error with no status.
    throw EHttpError("The request was cancelled", 0);
  };
  Order("upd-9", "kestrum-9.3.sh");
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }, 10s));
  const auto before = std::chrono::steady_clock::now();
  Manager().Stop();
  // The answer returns only when its request is cancelled, so Stop can come back within 5 s only
  // by cancelling it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  // A download ended by Stop reports nothing.
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(FUnits.empty());
}

// Files placed in the update folder before the start-up check, and the single event that check
// must give.
struct TFolderCase {
  const char* Name;
  std::vector<std::pair<std::string, std::string>> Files;  // name, content
  TEvent Expected;
};

void PrintTo(const TFolderCase& c, std::ostream* os) { *os << c.Name; }

class UpdateStartupTest : public UpdateManagerTest, public ::testing::WithParamInterface<TFolderCase> {};

TEST_P(UpdateStartupTest, ReportsTheOutcomeTheMarkersTellAndDeletesTheInstaller) {
  for (const auto& [name, content] : GetParam().Files) FRoot.WriteFile("Update/" + name, content);
  // LoadFromDisk reports before it returns, so the events are checked right away.
  Manager().LoadFromDisk();
  const TEvent& expected = GetParam().Expected;
  EXPECT_EQ(Events(), std::vector<TEvent>{expected});
  // The installer is deleted by a manager thread, so the test waits for it to vanish before
  // stopping.
  Settle([&] { return !FRoot.Exists("Update/" + expected.File); });
  // UpdateId gives the id of the outcome just found.
  EXPECT_EQ(Manager().UpdateId(), expected.Id);
  // The outcome's order is not run again in this run.
  Order(expected.Id, expected.File);
  std::this_thread::sleep_for(100ms);
  // The found order is not fetched again.
  EXPECT_TRUE(FRequests.empty());
}

// A .start alone gives win-3; a .start with a .ok gives success with an empty error; a marker that
// holds only an id, or a path instead of a file name, is matched to the .deb in the folder.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateStartupTest,
    ::testing::Values(
        TFolderCase{"StartAloneIsUnconfirmed",
                    {{"kestrum-9.3.sh", "x"}, {"kestrum-9.3.start", "upd-9\nkestrum-9.3.sh"}},
                    {"upd-9", "kestrum-9.3.sh", "win-3", false}},
        TFolderCase{"OkWithStartIsSuccess",
                    {{"kestrum-9.3.deb", "x"}, {"kestrum-9.3.start", "upd-9\nkestrum-9.3.deb"},
                     {"kestrum-9.3.ok", "upd-9\nkestrum-9.3.deb\n"}},
                    {"upd-9", "kestrum-9.3.deb", "", true}},
        // Whatever order the folder lists them in, a success wins.
        TFolderCase{"OkWinsOverAnotherStart",
                    {{"a.start", "upd-1\na.sh"}, {"b.ok", "upd-2\nb.sh"}, {"b.sh", "x"}, {"c.start", "upd-3"}},
                    {"upd-2", "b.sh", "", true}},
        TFolderCase{"MarkerWithoutAFileNameStandsForAPackage",
                    {{"kestrum-9.3.start", "upd-9"}, {"kestrum-9.3.deb", "x"}},
                    {"upd-9", "kestrum-9.3.deb", "win-3", false}},
        TFolderCase{"AHostileNameInTheMarkerIsNotTaken",
                    {{"kestrum-9.3.start", "upd-9\n../../etc/passwd"}, {"kestrum-9.3.deb", "x"}},
                    {"upd-9", "kestrum-9.3.deb", "win-3", false}}),
    [](const ::testing::TestParamInfo<TFolderCase>& info) { return std::string(info.param.Name); });

TEST_F(UpdateManagerTest, AnEmptyOrMissingFolderReportsNothing) {
  // No update folder yet: nothing to report.
  Manager().LoadFromDisk();
  FRoot.WriteFile("Update/kestrum-9.3.sh", "x");
  // An installer with no marker gives no event and stays in place.
  Manager().LoadFromDisk();
  Manager().Stop();
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(FRoot.Exists("Update/kestrum-9.3.sh"));
}

}  // namespace
}  // namespace kestrum

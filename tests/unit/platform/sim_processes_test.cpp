// The simulated station's processes: the census from processes.json, kills that
// take entries out of it, and launches that are recorded and, for a program that
// exists, real.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/platform.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace kestrum::platform {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::WaitUntil;

class SimProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDiagnosticSink([this](std::string_view text) { FProblems.emplace_back(text); });
  }
  // Clear the sink before anything else, because the installed lambda captures this fixture and
  // would write into a destroyed vector if a later diagnostic came through it.
  void TearDown() override {
    SetDiagnosticSink({});
    // Every pid recorded by the fixture's Launch gets SIGKILL, so real sleepers never outlive the
    // test. Pids from direct Processes().Launch calls are not in the list.
    for (const int pid : FStarted) kill(pid, SIGKILL);
  }

  // Reads sim/actions.jsonl as one JSON value per line, keeping their order. json::parse throws on
  // a malformed line, which fails the test rather than skipping the line.
  std::vector<json> Actions() const {
    std::vector<json> lines;
    std::istringstream in(FRoot.ReadFile("sim/actions.jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  // Linear search of a census by pid. It returns a copy of the entry, or nullopt when no entry has
  // that pid.
  static std::optional<TProcessEntry> Find(const std::vector<TProcessEntry>& entries, int pid) {
    for (const auto& entry : entries) {
      if (entry.Pid == pid) return entry;
    }
    return std::nullopt;
  }

  // Resolves links with realpath and gives "" when resolution fails. Launched programs are
  // compared by resolved path, and /bin/sleep may be a link into another folder.
  static std::string RealPath(const char* path) {
    char* real = realpath(path, nullptr);
    std::string resolved = real ? real : "";
    free(real);
    return resolved;
  }

  int Launch(const TLaunchRequest& request) {
    const int pid = Processes().Launch(request);
    FStarted.push_back(pid);
    return pid;
  }

  IProcesses& Processes() { return FSim->Processes(); }

  testing::TempRoot FRoot;
  // FRoot is declared before FSim, so the temp root exists when the sim platform is built over its
  // folders.
  std::unique_ptr<IPlatform> FSim = CreatePlatform("sim", Folders(FRoot.Path()));
  std::vector<std::string> FProblems;
  std::vector<int> FStarted;
};

// processes.json is the census source: entries keep file order, optional fields default to zero,
// and version data is looked up by the same entry's path.
TEST_F(SimProcessesTest, TheCensusAndTheVersionDataComeFromTheFile) {
  FRoot.WriteFile("sim/processes.json", R"([
    {"pid": 4242, "session": 2, "user": "alice", "path": "/usr/bin/gimp", "company": "GIMP Team",
     "description": "GNU Image Manipulation Program", "version": "2.10.34", "start": 77},
    {"pid": 17, "session": 0, "user": "root", "path": "/usr/sbin/cron"},
    {"session": 3, "user": "no pid"},
    {"pid": 99, "path": "/opt/x", "session": -1}])");
  const auto entries = Processes().List();
  // Four entries in the file, three listed: the one without a pid is dropped.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Pid, 4242);
  EXPECT_EQ(entries[0].SessionId, 2u);
  EXPECT_EQ(entries[0].User, "alice");
  // Uid is the number the sim's accounts resolve for the entry's user name, compared as text.
  EXPECT_EQ(std::to_string(entries[0].Uid), *FSim->Accounts().AccountId("alice"));
  EXPECT_EQ(entries[0].Path, "/usr/bin/gimp");
  EXPECT_EQ(entries[0].StartTime, 77u);
  EXPECT_EQ(entries[1].Pid, 17);
  EXPECT_EQ(entries[1].Uid, 0u);
  EXPECT_EQ(entries[1].StartTime, 0u);
  EXPECT_EQ(entries[2].Pid, 99);
  // A session of -1 does not fit the unsigned session id. It is listed as 0 and reported, as is
  // the pid-less entry.
  EXPECT_EQ(entries[2].SessionId, 0u);
  EXPECT_EQ(entries[2].Uid, 0u);    // no user
  EXPECT_EQ(FProblems.size(), 2u);  // the entry without pid, the session out of range

  // Fields an entry lacks come back as empty strings, and a path absent from the census gives
  // empty data.
  const TVersionData gimp = FSim->VersionInfo().Lookup("/usr/bin/gimp");
  EXPECT_EQ(gimp.Company, "GIMP Team");
  EXPECT_EQ(gimp.Description, "GNU Image Manipulation Program");
  EXPECT_EQ(gimp.Version, "2.10.34");
  const TVersionData cron = FSim->VersionInfo().Lookup("/usr/sbin/cron");
  EXPECT_TRUE(cron.Company.empty() && cron.Description.empty() && cron.Version.empty());
  EXPECT_TRUE(FSim->VersionInfo().Lookup("/usr/bin/other").Description.empty());
  // CurrentPid is the real test process, not a census pid.
  EXPECT_EQ(FSim->Processes().CurrentPid(), getpid());
}

TEST_F(SimProcessesTest, AKillTakesTheEntryOutAndIsRecorded) {
  FRoot.WriteFile("sim/processes.json", R"([
    {"pid": 4242, "session": 2, "user": "alice", "path": "/usr/bin/gimp"},
    {"pid": 4243, "session": 2, "user": "alice", "path": "/usr/bin/gedit", "start": 5, "note": "kept as it is"},
    {"pid": 4244, "session": 3, "user": "bob", "path": "/usr/bin/vim", "version": "9.0"}])");
  // The second argument is the start time. Entry 4243 has start 5, so asking for 6 names a
  // different process and nothing is removed.
  EXPECT_FALSE(Processes().Kill(4243, 6, 100));  // another start: another process
  EXPECT_FALSE(Processes().Kill(5555, 0, 100));
  // A refused kill writes no action; the actions file is not even created.
  EXPECT_FALSE(FRoot.Exists("sim/actions.jsonl"));

  // Entry 4242 has no "start", which reads as 0, so start 0 matches it.
  EXPECT_TRUE(Processes().Kill(4242, 0, 100));
  EXPECT_TRUE(Processes().Kill(4243, 5, 100));
  EXPECT_FALSE(Processes().Kill(4242, 0, 100));  // gone now
  EXPECT_EQ(Actions(), (std::vector<json>{{{"action", "kill"}, {"pid", 4242}}, {{"action", "kill"}, {"pid", 4243}}}));

  const auto entries = Processes().List();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Pid, 4244);
  // The other entries stay as they were, field by field and in their order.
  const auto left = nlohmann::ordered_json::parse(FRoot.ReadFile("sim/processes.json"));
  EXPECT_EQ(left.dump(), R"([{"pid":4244,"session":3,"user":"bob","path":"/usr/bin/vim","version":"9.0"}])");
  EXPECT_EQ(FSim->VersionInfo().Lookup("/usr/bin/vim").Version, "9.0");
  // After the rewrite only these names may be in sim; no temporary file is left behind.
  for (const auto& item : std::filesystem::directory_iterator(FRoot / "sim")) {
    const std::string name = item.path().filename().string();
    EXPECT_TRUE(name == "processes.json" || name == "processes.json.lock" || name == "actions.jsonl") << name;
  }
}

TEST_F(SimProcessesTest, ALaunchedProgramRunsAndJoinsTheCensusWithItsSession) {
  const std::string secret = "0123456789abcdef";
  TLaunchRequest request;
  request.Program = "/bin/sh";
  // With -c, the path after the script is $0. The shell copies fd 3 into "$0.tmp" and renames it,
  // so "key" appears complete, then execs sleep to keep running.
  request.Arguments = {"-c", "cat <&3 > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec /bin/sleep 30", FRoot / "key"};
  request.SessionId = 3;
  request.SecretInput = TBytes(secret.begin(), secret.end());
  // The user file exists once Launch returns, as checked below.
  request.UserFiles = {FRoot / "desk.log"};
  const int pid = Launch(request);

  // The launch record holds program, session and arguments. The secret input goes only to the
  // child, never into the record.
  EXPECT_EQ(
      Actions(),
      (std::vector<json>{{{"action", "launch"}, {"program", "/bin/sh"}, {"session", 3}, {"args", request.Arguments}}}));
  EXPECT_TRUE(FRoot.Exists("desk.log"));
  ASSERT_TRUE(WaitUntil([&] { return FRoot.Exists("key"); }, 5s));
  EXPECT_EQ(FRoot.ReadFile("key"), secret);
  EXPECT_EQ(FRoot.ReadFile("sim/actions.jsonl").find(secret), std::string::npos);

  // Replacing processes.json does not drop the launched child. Launched processes are listed after
  // the file's entries.
  FRoot.WriteFile("sim/processes.json", R"([{"pid": 4242, "session": 2, "user": "alice", "path": "/usr/bin/gimp"}])");
  // Until the exec the child shows the shell's path, so wait for the resolved sleep path.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto entry = Find(Processes().List(), pid);
        return entry && entry->Path == RealPath("/bin/sleep");
      },
      5s));
  const auto entries = Processes().List();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Pid, 4242);  // the file's processes first
  EXPECT_EQ(entries[1].Pid, pid);
  EXPECT_EQ(entries[1].SessionId, 3u);
  EXPECT_EQ(entries[1].Uid, getuid());
  // Version data only knows census paths, so a real launch has none.
  EXPECT_TRUE(FSim->VersionInfo().Lookup(entries[1].Path).Description.empty());

  // For a real process too, a start time off by one refuses the kill.
  EXPECT_FALSE(Processes().Kill(pid, entries[1].StartTime + 1, 100));
  EXPECT_TRUE(Processes().Kill(pid, entries[1].StartTime, 5000));
  EXPECT_FALSE(Find(Processes().List(), pid));
  // Still one action, the launch: a real kill writes no record.
  EXPECT_EQ(Actions().size(), 1u);  // a real kill is not a simulated one
}

// A service started again over the same root (the first one killed) finds what
// the first one started and still runs, as on a real machine, and may end it;
// what has ended since, or a pid another process has now, it does not take.
TEST_F(SimProcessesTest, AProgramStartedByAnEarlierBackendIsListedAndEndedByTheNext) {
  TLaunchRequest request;
  request.Program = "/bin/sleep";
  request.Arguments = {"30"};
  request.SessionId = 4;
  // One launch keeps running and the next exits at once, giving both a live and an ended entry in
  // started.jsonl.
  const int running = Launch(request);
  request.Arguments = {"0"};
  const int ended = Launch(request);
  ASSERT_TRUE(WaitUntil([&] { return !Find(Processes().List(), ended); }, 5s));
  // Appends three lines the next backend must not take: non-JSON text, a non-numeric pid, and this
  // test's own live pid with start 1.
  FRoot.WriteFile("sim/started.jsonl", FRoot.ReadFile("sim/started.jsonl") + "not json\n{\"pid\": \"x\"}\n" +
                                           "{\"pid\": " + std::to_string(getpid()) + ", \"start\": 1}\n");

  // A second platform over the same root reads started.jsonl afresh.
  const std::unique_ptr<IPlatform> next = CreatePlatform("sim", Folders(FRoot.Path()));
  const auto entries = next->Processes().List();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Pid, running);
  EXPECT_EQ(entries[0].SessionId, 4u);
  EXPECT_TRUE(next->Processes().Kill(running, entries[0].StartTime, 5000));
  EXPECT_TRUE(next->Processes().List().empty());
  // Ended: gone, or a zombie until its parent reaps it.
  std::ifstream in("/proc/" + std::to_string(running) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

TEST_F(SimProcessesTest, AProgramThatIsNotThereGetsAPidOfNoProcess) {
  TLaunchRequest request;
  request.Program = "/opt/kestrum/RIZazarov";
  request.Arguments = {"600"};
  // Called directly rather than through the fixture's Launch, so teardown never sends SIGKILL to
  // these made-up pids.
  const int first = Processes().Launch(request);
  const int second = Processes().Launch(request);
  // The made-up pid is at least 900000 and differs on each call. The record has a null session
  // because no SessionId was set.
  EXPECT_GE(first, 900000);
  EXPECT_NE(first, second);
  EXPECT_EQ(
      Actions(),
      (std::vector<json>(
          2, {{"action", "launch"}, {"program", "/opt/kestrum/RIZazarov"}, {"session", nullptr}, {"args", {"600"}}})));
  EXPECT_FALSE(Find(Processes().List(), first));
  EXPECT_FALSE(Processes().Kill(first, 0, 100));
}

TEST_F(SimProcessesTest, TheProgramsItStartsForRealAreToldToTheWatcherOfStarts) {
  int told = 0;
  ASSERT_TRUE(Processes().WatchStarts([&] { ++told; }));
  TLaunchRequest sleeper;
  sleeper.Program = "/bin/sleep";
  sleeper.Arguments = {"30"};
  Launch(sleeper);
  // The watcher has already run when Launch returns, so the count is checked without waiting.
  EXPECT_EQ(told, 1);
  TLaunchRequest missing;
  missing.Program = "/opt/kestrum/RIZazarov";
  Processes().Launch(missing);
  EXPECT_EQ(told, 1) << "a program that is not there never runs";
  // Passing an empty function ends the watch.
  Processes().WatchStarts({});
  Launch(sleeper);
  EXPECT_EQ(told, 1) << "the watch has ended";
}

// A file starting with the ELF magic but otherwise garbage passes chmod yet fails to exec. Launch
// throws, but its action line is already written. The literal is split after \x7f so the hex
// escape does not swallow the "E".
TEST_F(SimProcessesTest, AnExecutableThatCannotStartRaises) {
  // Executable, but not a program the system can run.
  FRoot.WriteFile("bad",
                  "\x7f"
                  "ELF garbage");
  ASSERT_EQ(chmod((FRoot / "bad").c_str(), 0755), 0);
  TLaunchRequest request;
  request.Program = FRoot / "bad";
  EXPECT_THROW(Processes().Launch(request), PlatformError);
  EXPECT_EQ(Actions().size(), 1u);
}

TEST_F(SimProcessesTest, AProgramOfASessionFindsTheSessionsRuntimeFolder) {
  const std::string folder = FRoot / "sim/run/4";
  const std::string elsewhere = FRoot / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::optional<std::uint32_t> session;
    bool given;  // the program sees the session's folder
  };
  // The cases run in order on one folder. The second relies on the first having made it, and the
  // third replaces it with a link.
  const Case cases[] = {
      {"made for the first launch", [] {}, 4u, true},
      {"there already, too open", [&] { ASSERT_EQ(chmod(folder.c_str(), 0755), 0); }, 4u, true},
      {"a link in its place",
       [&] {
         std::filesystem::remove_all(folder);
         std::filesystem::create_directories(elsewhere);
         std::filesystem::create_directory_symlink(elsewhere, folder);
       },
       4u, false},
      {"no session", [] {}, std::nullopt, false},
  };
  // The caller's own runtime folder, which a program without one of its session keeps.
  const std::string callers = FRoot / "callers-run";
  std::filesystem::create_directories(callers);
  // XDG_RUNTIME_DIR is saved, set to a known folder for the loop, and restored or unset
  // afterwards.
  const char* previous = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = previous ? previous : "";
  setenv("XDG_RUNTIME_DIR", callers.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    // Cleared per case, so the problem count belongs to this launch only.
    FProblems.clear();
    // Removing the last output makes WaitUntil wait for this launch's file.
    std::filesystem::remove(FRoot / "seen");
    TLaunchRequest request;
    request.Program = "/bin/sh";
    // What the program sees: its runtime folder, and that folder's mode and owner.
    request.Arguments = {"-c",
                         R"({ printf '%s ' "$XDG_RUNTIME_DIR"; stat -c '%a %u' "$XDG_RUNTIME_DIR/"; } > "$0.tmp")"
                         R"( && mv "$0.tmp" "$0")",
                         FRoot / "seen"};
    request.SessionId = c.session;
    Launch(request);
    ASSERT_TRUE(WaitUntil([&] { return FRoot.Exists("seen"); }, 5s));
    const std::string seen = FRoot.ReadFile("seen");
    if (c.given) {
      // Given: the session's folder, mode 700 even where it was 0755 before, owned by the current
      // uid.
      EXPECT_EQ(seen, folder + " 700 " + std::to_string(getuid()) + "\n");
      EXPECT_TRUE(FProblems.empty());
    } else {
      // rfind with position 0 is a prefix test: the program kept the caller's folder. A diagnostic
      // comes only when a session was asked for.
      EXPECT_EQ(seen.rfind(callers + " ", 0), 0u) << seen;
      EXPECT_EQ(FProblems.size(), c.session ? 1u : 0u);
    }
  }
  if (previous) {
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
  // The link was not followed: the folder it points to kept its mode.
  EXPECT_NE(std::filesystem::status(elsewhere).permissions() & std::filesystem::perms::group_read,
            std::filesystem::perms::none);
}

TEST_F(SimProcessesTest, AProgramOfASessionShowsOnTheDisplayTheSessionNames) {
  FRoot.WriteFile("sim/sessions.json", R"([{"id": 2, "user": "alice", "display": ":41"},
                                            {"id": 3, "user": "bob", "display": ":42"},
                                            {"id": 4, "user": "carol"}])");
  const char* previous = std::getenv("DISPLAY");
  const std::string saved = previous ? previous : "";
  // The caller's DISPLAY is set to ":9" so a kept value can be told from a session's.
  setenv("DISPLAY", ":9", 1);
  struct Case {
    std::optional<std::uint32_t> session;
    const char* seen;
  };
  // A session without a display, an unknown one and no session keep the caller's.
  for (const Case& c : {Case{2u, ":41"}, Case{3u, ":42"}, Case{4u, ":9"}, Case{7u, ":9"}, Case{std::nullopt, ":9"}}) {
    SCOPED_TRACE(c.session ? std::to_string(*c.session) : "none");
    std::filesystem::remove(FRoot / "seen");
    TLaunchRequest request;
    request.Program = "/bin/sh";
    // Set once, to the session's display or the caller's.
    request.Arguments = {"-c",
                         R"(env | grep -c '^DISPLAY=' > "$0.tmp"; printf '%s' "$DISPLAY" >> "$0.tmp")"
                         R"(; mv "$0.tmp" "$0")",
                         FRoot / "seen"};
    request.SessionId = c.session;
    Launch(request);
    ASSERT_TRUE(WaitUntil([&] { return FRoot.Exists("seen"); }, 5s));
    EXPECT_EQ(FRoot.ReadFile("seen"), std::string("1\n") + c.seen);
  }
  if (previous) {
    setenv("DISPLAY", saved.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace kestrum::platform

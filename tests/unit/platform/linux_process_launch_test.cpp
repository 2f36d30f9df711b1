// Starting programs: the argument vector as given, the secret on descriptor 3
// only, a clean start (signals, descriptors), the user's files, failures raised,
// and a start in a session as its user with the session's whitelisted environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_processes.h"
#include "platform/listening_socket.h"
#include "platform/linux/proc_stat.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace kestrum::platform {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::TempRoot;
using testing::WaitUntil;

// Sessions as the test sets them up; every session has the same environment.
class TFakeSessions : public ITerminalServices {
 public:
  // The std::map keeps the sessions sorted, so they are listed in ascending id order.
  std::vector<TSessionInfo> EnumerateSessions() override {
    std::vector<TSessionInfo> list;
    for (const auto& [id, session] : Sessions) list.push_back(session);
    return list;
  }
  std::optional<TSessionInfo> QuerySession(std::uint32_t id) override {
    const auto found = Sessions.find(id);
    if (found == Sessions.end()) return std::nullopt;
    return found->second;
  }
  // Logging off always fails; no test here logs a session off.
  bool LogoffSession(std::uint32_t) override { return false; }
  // An unknown id has no environment. Every known session answers from the one shared Environment
  // map.
  std::optional<std::string> QuerySessionEnvironment(std::uint32_t id, const std::string& name) override {
    if (!Sessions.count(id)) return std::nullopt;
    const auto found = Environment.find(name);
    if (found == Environment.end()) return std::nullopt;
    return found->second;
  }

  std::map<std::uint32_t, TSessionInfo> Sessions;
  std::map<std::string, std::string> Environment;
};

// A file that cannot be opened yields an empty string, because the stream then has nothing to
// copy.
std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// readlink does not add a terminating NUL, so the string is built from the returned length. A
// failure (-1) or an empty link gives "".
std::string Link(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
  return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

// realpath allocates its result when the buffer is null, so the result is copied and then freed.
// An unresolvable path gives "". /proc/<pid>/exe shows the resolved path, so tests compare against
// this form.
std::string RealPath(const char* path) {
  char* real = realpath(path, nullptr);
  std::string resolved = real ? real : "";
  free(real);
  return resolved;
}

// The value of a "Name:" line of /proc/<pid>/status.
std::string StatusLine(int pid, const std::string& name) {
  std::istringstream status(ReadAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // This is a prefix test at position 0, so "Pid" never matches the "PPid:" line. For example,
    // "PPid:\t1234" with name "PPid" keeps "\t1234", and the erase below leaves "1234".
    if (line.rfind(name + ":", 0) == 0) {
      std::string value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return {};
}

// Empty parts are dropped and duplicates merge. For example, "a\0\0b\0a" split on NUL gives {"a",
// "b"}.
std::set<std::string> Split(const std::string& text, char separator) {
  std::set<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) {
    if (!part.empty()) parts.insert(part);
  }
  return parts;
}

class ProcessLaunchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every recorded pid gets SIGKILL, including programs that have already ended, so no sleep 30
    // outlives its test.
    for (const int pid : FStarted) kill(pid, SIGKILL);
  }

  int Launch(const TLaunchRequest& request) {
    // If Launch throws, nothing is recorded, and TearDown never signals a pid it did not get back.
    const int pid = FProcesses.Launch(request);
    FStarted.push_back(pid);
    return pid;
  }

  // A shell line run by /bin/sh with the output file as $0 and the arguments after.
  TLaunchRequest Shell(const std::string& line, const std::string& output, std::vector<std::string> arguments = {}) {
    TLaunchRequest request;
    request.Program = "/bin/sh";
    // sh -c takes the first word after the command line as $0 and the rest as "$@", so the line
    // can name the output file as "$0".
    request.Arguments = {"-c", line, output};
    request.Arguments.insert(request.Arguments.end(), arguments.begin(), arguments.end());
    return request;
  }

  TempRoot FRoot;
  TFakeSessions FSessions;
  // FProcesses is declared after FSessions and receives it, so member order makes sure FSessions
  // is built first.
  TLinuxProcesses FProcesses{NoCensusSessions(), FSessions};
  std::vector<int> FStarted;
};

TEST_F(ProcessLaunchTest, ArgumentsArriveAsGivenWithoutAShell) {
  // The list holds spaces, quotes, a variable, an empty string, shell operators, a glob and a
  // backslash. Any shell re-parsing would split, expand or drop at least one of them.
  const std::vector<std::string> arguments = {"a b", "\"quoted\" 'single'", "$HOME", "", "x;y|z && w", "*", "\\n"};
  const std::string output = FRoot / "args";
  // The script writes to "$0.tmp" and then renames it, so the file appears only when complete, and
  // the Exists poll never reads half an output.
  Launch(Shell("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", output,
               arguments));
  ASSERT_TRUE(WaitUntil([&] { return FRoot.Exists("args"); }, 5s));
  std::string expected;
  // Each argument is bracketed on its own line. For example, the empty argument must come back as
  // "[]\n".
  for (const auto& argument : arguments) expected += "[" + argument + "]\n";
  EXPECT_EQ(FRoot.ReadFile("args"), expected);
}

TEST_F(ProcessLaunchTest, TheProgramIsNotAChildAndItsPidIsReturned) {
  TLaunchRequest request;
  request.Program = "/bin/sleep";
  request.Arguments = {"30"};
  const int pid = Launch(request);
  EXPECT_EQ(Link("/proc/" + std::to_string(pid) + "/exe"), RealPath("/bin/sleep"));
  // A parent other than this process shows the program was started detached rather than as a
  // direct child.
  EXPECT_NE(StatusLine(pid, "PPid"), std::to_string(getpid()));
  // Nothing of the start is left to reap.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(FProcesses.CurrentPid(), getpid());

  const auto stat = proc::ReadStat(pid);
  ASSERT_TRUE(stat);
  // The program is killed by pid and start time, which also checks that Kill accepts the pair it
  // was given.
  EXPECT_TRUE(FProcesses.Kill(pid, stat->StartTime, 5000));
}

TEST_F(ProcessLaunchTest, TheSecretIsOnDescriptorThreeOnlyAndTheStartIsClean) {
  const std::string secret = "k3y-0f-sixteen!!";
  TLaunchRequest request =
      Shell("cat <&3 > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec /bin/sleep 30", FRoot / "secret");
  request.SecretInput = TBytes(secret.begin(), secret.end());

  // The caller has a descriptor without close-on-exec, blocks a signal and
  // ignores another: none of it reaches the program.
  const int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // A blocked signal mask is inherited across fork and kept across exec, so only the launcher can
  // clear it.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  // An ignored disposition survives exec, unlike a handler, so SIGUSR1 would stay ignored unless
  // the launcher resets it.
  sigaction(SIGUSR1, &ignore, &old);
  const int pid = Launch(request);
  // The disposition, mask and descriptor are restored right after Launch, so they exist only
  // during the start and later tests are not affected.
  sigaction(SIGUSR1, &old, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close(stray);

  ASSERT_TRUE(WaitUntil([&] { return FRoot.Exists("secret"); }, 5s));
  EXPECT_EQ(FRoot.ReadFile("secret"), secret);
  // The checks wait until exec has swapped sh for sleep; before that the descriptors and signal
  // masks would be those of the shell.
  ASSERT_TRUE(WaitUntil([&] { return Link("/proc/" + std::to_string(pid) + "/exe") == RealPath("/bin/sleep"); }, 5s));
  const std::string proc = "/proc/" + std::to_string(pid);
  // The secret must travel only through the pipe, never through the command line or the
  // environment.
  EXPECT_EQ(ReadAll(proc + "/cmdline").find(secret), std::string::npos);
  EXPECT_EQ(ReadAll(proc + "/environ").find(secret), std::string::npos);
  // Only the standard ones and the secret's; sleep opens and closes files of
  // its own as it starts, so a leaked descriptor is one that stays.
  const auto descriptors = [&] {
    std::set<std::string> found;
    for (const auto& item : std::filesystem::directory_iterator(proc + "/fd")) {
      found.insert(item.path().filename().string());
    }
    return found;
  };
  const std::set<std::string> expected{"0", "1", "2", "3"};
  // The comparison is repeated for up to 2 s while sleep settles. On failure the set that was last
  // seen is printed.
  EXPECT_TRUE(WaitUntil([&] { return descriptors() == expected; }, 2s)) << ::testing::PrintToString(descriptors());
  EXPECT_NE(Link(proc + "/fd/3").find("pipe:"), std::string::npos);
  // The standard descriptors are the null device, never the service's own
  // (its journal stream, which the program's user could take and write to).
  for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(Link(proc + "/fd/" + fd), "/dev/null") << fd;
  // SigBlk and SigIgn are hex masks. All zeros shows that the SIGTERM block and the SIGUSR1 ignore
  // set above did not reach the program.
  EXPECT_EQ(StatusLine(pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(StatusLine(pid, "SigIgn"), "0000000000000000");
}

TEST_F(ProcessLaunchTest, AListeningSocketIsHandedOnDescriptorFourBesideTheSecret) {
  const TLoopbackListener listener;
  TLaunchRequest request;
  request.Program = "/bin/sleep";
  request.Arguments = {"30"};
  // Sixteen bytes of 7 take descriptor 3 for the secret pipe, so the socket has to land on 4.
  request.SecretInput = TBytes(16, 7);
  request.ListeningSocket = listener.Descriptor();
  const int pid = Launch(request);
  const std::string proc = "/proc/" + std::to_string(pid);
  ASSERT_TRUE(WaitUntil([&] { return Link(proc + "/exe") == RealPath("/bin/sleep"); }, 5s));
  // The very socket: the same inode as ours.
  EXPECT_EQ(Link(proc + "/fd/4"), Link("/proc/self/fd/" + std::to_string(listener.Descriptor())));
  EXPECT_NE(Link(proc + "/fd/3").find("pipe:"), std::string::npos);
  // Nothing more: sleep opens and closes files of its own as it starts, so a
  // leaked descriptor is one that stays.
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(proc + "/fd/5"); }, 2s));
}

TEST_F(ProcessLaunchTest, AStartedProgramIsFollowedUntilItEnds) {
  TLaunchRequest request;
  request.Program = "/bin/sleep";
  request.Arguments = {"30"};
  // The counters are atomic because the callbacks may run on a thread other than the test's.
  std::atomic<int> ended{0};
  std::atomic<int> unfollowedEnded{0};
  const int followedPid = Launch(request);
  const int unfollowedPid = Launch(request);
  const TFollowed followed = FProcesses.Follow(followedPid, [&] { ++ended; });
  const TFollowed unfollowed = FProcesses.Follow(unfollowedPid, [&] { ++unfollowedEnded; });
  EXPECT_NE(followed.StartTime, 0u);
  // The second program's ticket is dropped before either kill, so only the followed program's end
  // may be reported.
  FProcesses.Unfollow(unfollowed.Ticket);
  kill(unfollowedPid, SIGKILL);
  kill(followedPid, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return ended.load() == 1; }, 5s));
  // A process that is gone already is reported at once.
  std::atomic<int> gone{0};
  // This pid already ended, so the callback must fire without any new event.
  FProcesses.Follow(followedPid, [&] { ++gone; });
  EXPECT_TRUE(WaitUntil([&] { return gone.load() == 1; }, 5s));
  // The pause gives a late or repeated callback time to arrive before the counts are checked:
  // ended must still be 1 and the unfollowed counter still 0.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(unfollowedEnded.load(), 0);
}

TEST_F(ProcessLaunchTest, UserFilesAreCreatedPrivateAndKept) {
  FRoot.WriteFile("Logs/old.log", "kept");
  TLaunchRequest request;
  request.Program = "/bin/true";
  // new.log does not exist yet, and old.log already holds "kept", so the test checks both creating
  // a file and not truncating one.
  request.UserFiles = {FRoot / "Logs/new.log", FRoot / "Logs/old.log"};
  Launch(request);
  struct stat info {};
  ASSERT_EQ(stat((FRoot / "Logs/new.log").c_str(), &info), 0);
  // The new file is private to its owner, and without a session that owner is the caller's own
  // uid.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, getuid());
  EXPECT_EQ(FRoot.ReadFile("Logs/old.log"), "kept");
}

TEST_F(ProcessLaunchTest, FailuresAreRaisedWithTheReason) {
  FRoot.WriteFile("plain.txt", "not a program");
  FRoot.WriteFile("target", "x");
  ASSERT_EQ(symlink((FRoot / "target").c_str(), (FRoot / "link.log").c_str()), 0);
  struct Case {
    std::string Program;
    std::vector<std::string> UserFiles;
    std::string Reason;
  };
  // A plain file and a directory both fail exec with EACCES, while a relative path and an embedded
  // NUL are refused by name. A missing parent directory or a symbolic link fails the user file,
  // even though /bin/true itself could run.
  const Case cases[] = {
      {"/nonexistent/program", {}, "No such file or directory"},
      {FRoot / "plain.txt", {}, "Permission denied"},
      {FRoot.Path(), {}, "Permission denied"},
      {"bin/true", {}, "not a full path"},
      {"/bin/true\0/evil"s, {}, "NUL"},
      {"/bin/true", {FRoot / "missing/x.log"}, "No such file or directory"},
      {"/bin/true", {FRoot / "link.log"}, "symbolic links"},  // never through a link
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Program);
    TLaunchRequest request;
    request.Program = c.Program;
    request.UserFiles = c.UserFiles;
    try {
      Launch(request);
      // Reaching this line means a case started instead of throwing.
      ADD_FAILURE() << "started";
    } catch (const PlatformError& error) {
      const std::string text = error.what();
      std::string shown = c.Program;
      // An embedded NUL is shown as the two characters \0. For example, "/bin/true\0/evil" must
      // produce a message beginning "cannot start /bin/true\0/evil: ".
      if (const auto nul = shown.find('\0'); nul != std::string::npos) shown.replace(nul, 1, "\\0");
      EXPECT_EQ(text.rfind("cannot start " + shown + ": ", 0), 0u) << text;
      EXPECT_NE(text.find(c.Reason), std::string::npos) << text;
    }
  }
  // The link's target still holds "x", so the user file was never opened through the link.
  EXPECT_EQ(FRoot.ReadFile("target"), "x");
  // No failed start leaves a child behind to reap.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// A helper program's answer: what it printed on each stream and its exit code;
// one that does not end in time, or whose caller stops, is killed.
TEST_F(ProcessLaunchTest, ACapturedRunCollectsBothStreamsAndTheExitCodeAndEndsAHangingProgram) {
  // The "x" only fills $0 and is unused. Stdout keeps its bytes verbatim, including the \r, stdout
  // and stderr are collected apart, and the exit code 3 comes through.
  TCapturedRun run = FProcesses.RunCaptured(Shell("printf 'bob\\r\\n'; echo oops >&2; exit 3", "x"), 10s, {});
  EXPECT_TRUE(run.Finished);
  EXPECT_EQ(run.ExitCode, 3);
  EXPECT_EQ(run.Output, "bob\r\n");
  EXPECT_EQ(run.Errors, "oops\n");

  const auto started = std::chrono::steady_clock::now();
  // $$ is the shell's pid, and exec keeps that pid for sleep, so the file names exactly the
  // process that the 300 ms timeout must end.
  run = FProcesses.RunCaptured(Shell("echo $$ > \"$0\"; exec sleep 30", FRoot / "pid"), 300ms, {});
  EXPECT_FALSE(run.Finished);
  // Returning long before sleep's 30 s shows the timeout, not the program, ended the run.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const std::string pid = FRoot.ReadFile("pid");
  ASSERT_FALSE(pid.empty());
  // Signal 0 only probes the pid. A zombie would still answer it, so a failure here means the
  // program was killed and reaped as well.
  EXPECT_NE(kill(std::stoi(pid), 0), 0) << "the hanging program still runs";

  std::stop_source stop;
  // Another thread requests the stop after 200 ms, and the jthread is joined when the test leaves
  // scope.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  // The 60 s timeout is far beyond the stop, so only the stop request can end this run early.
  run = FProcesses.RunCaptured(Shell("exec sleep 30", "x"), 60s, stop.get_token());
  EXPECT_FALSE(run.Finished);
  // Nothing stays behind as a zombie; a program that is not there raises.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  TLaunchRequest missing;
  missing.Program = FRoot / "missing";
  EXPECT_THROW(FProcesses.RunCaptured(missing, 1s, {}), PlatformError);
}

class SessionLaunchTest : public ProcessLaunchTest {
 protected:
  void SetUp() override {
    // Switching to another account needs root, so other users skip these tests.
    if (getuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no account \"nobody\"";
    FNobody = *nobody;
    // The account nobody must be able to traverse the temporary root to reach the files placed in
    // it.
    ASSERT_EQ(chmod(FRoot.Path().c_str(), 0755), 0);
    TSessionInfo session;
    session.Id = 7;
    session.User = "nobody";
    session.Display = ":7";
    FSessions.Sessions[7] = session;
  }

  passwd FNobody{};
};

TEST_F(SessionLaunchTest, RunsAsTheSessionsUserWithTheWhitelistedEnvironment) {
  FRoot.WriteFile("xauth-nobody", "cookie");
  ASSERT_EQ(chown((FRoot / "xauth-nobody").c_str(), FNobody.pw_uid, FNobody.pw_gid), 0);
  // Only some of these may pass. LD_PRELOAD is not on the list, the bus address names a path that
  // does not exist, and DISPLAY ":99" loses to the session's ":7". XAUTHORITY points to a file
  // owned by nobody.
  FSessions.Environment = {{"XAUTHORITY", FRoot / "xauth-nobody"},
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                           {"LANG", "de_DE.UTF-8"},
                           {"LD_PRELOAD", "/tmp/evil.so"},
                           {"DISPLAY", ":99"}};
  TLaunchRequest request;
  request.Program = "/bin/sleep";
  request.Arguments = {"30"};
  request.SessionId = 7;
  request.UserFiles = {FRoot / "desk.log"};
  request.ShieldFromMemoryKiller = true;
  const int pid = Launch(request);
  const std::string proc = "/proc/" + std::to_string(pid);
  // Set while the child was still root: the user cannot lower it again. Some
  // sandboxes refuse the adjustment to everybody; there the start goes on.
  if (std::system("sh -c 'echo -1 > /proc/self/oom_score_adj' 2>/dev/null") == 0) {
    // -1000 is the kernel's lowest value, which exempts the process from the out-of-memory killer.
    EXPECT_EQ(ReadAll(proc + "/oom_score_adj"), "-1000\n");
  }

  const std::string uid = std::to_string(FNobody.pw_uid), gid = std::to_string(FNobody.pw_gid);
  // The four columns are the real, effective, saved and filesystem ids, and all of them must be
  // nobody's.
  EXPECT_EQ(StatusLine(pid, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(StatusLine(pid, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
  // No supplementary group may be 0, so no root group membership is carried over from the
  // launcher.
  for (const auto& group : Split(StatusLine(pid, "Groups"), ' ')) EXPECT_NE(group, "0");
  // Its own session, and the home folder (or "/" when there is none) as working folder.
  const std::string statLine = ReadAll(proc + "/stat");
  // Parsing starts after the last ")", because the command name may itself hold spaces or
  // parentheses. What follows is state, parent pid, process group and session id.
  std::istringstream fields(statLine.substr(statLine.rfind(')') + 2));
  std::string state, parent, group, sid;
  fields >> state >> parent >> group >> sid;
  // A session id equal to the pid shows the program leads a session of its own.
  EXPECT_EQ(sid, std::to_string(pid));
  struct stat home {};
  EXPECT_EQ(Link(proc + "/cwd"), stat(FNobody.pw_dir, &home) == 0 ? std::string(FNobody.pw_dir) : "/");

  std::map<std::string, std::string> environment;
  // Each entry is split at its first '=', so a value that contains '=' stays whole.
  for (const auto& entry : Split(ReadAll(proc + "/environ"), '\0')) {
    environment[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
  }
  std::map<std::string, std::string> expected = {{"HOME", FNobody.pw_dir},
                                                 {"USER", "nobody"},
                                                 {"LOGNAME", "nobody"},
                                                 {"SHELL", FNobody.pw_shell},
                                                 {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                                 {"DISPLAY", ":7"},  // logind's display before the processes' one
                                                 {"XAUTHORITY", FRoot / "xauth-nobody"},
                                                 {"LANG", "de_DE.UTF-8"}};
  // KESTRUM_ROOT passes through only when the test's own environment sets it.
  if (const char* root = getenv("KESTRUM_ROOT")) expected["KESTRUM_ROOT"] = root;
  EXPECT_EQ(environment, expected);

  struct stat log {};
  ASSERT_EQ(stat((FRoot / "desk.log").c_str(), &log), 0);
  // The user file belongs to the session's user, not to root, and only that user can read or write
  // it.
  EXPECT_EQ(log.st_uid, FNobody.pw_uid);
  EXPECT_EQ(log.st_mode & 0777, 0600u);
}

TEST_F(SessionLaunchTest, FilesOfOtherAccountsAreNotHandedOn) {
  // The test runs as root, so these files belong to root and not to the session's user nobody.
  FRoot.WriteFile("xauth-root", "cookie");
  FRoot.WriteFile("bus", "");
  // With no display on the session, DISPLAY falls back to the value found in the session's
  // processes.
  FSessions.Sessions[7].Display.clear();
  FSessions.Environment = {{"XAUTHORITY", FRoot / "xauth-root"},
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (FRoot / "bus")},
                           {"XDG_RUNTIME_DIR", FRoot.Path()},
                           {"DISPLAY", ":3"}};
  TLaunchRequest request;
  request.Program = "/bin/sleep";
  request.Arguments = {"30"};
  request.SessionId = 7;
  const int pid = Launch(request);
  const std::string environment = ReadAll("/proc/" + std::to_string(pid) + "/environ");
  // The trailing NUL makes the match exact, so a value such as ":30" would not count.
  EXPECT_NE(environment.find("DISPLAY=:3\0"s), std::string::npos);  // from the session's processes
  // The Xauthority file, the bus socket and the runtime folder all belong to root, so each
  // variable that points at them is dropped.
  EXPECT_EQ(environment.find("XAUTHORITY="), std::string::npos);
  EXPECT_EQ(environment.find("DBUS_SESSION_BUS_ADDRESS="), std::string::npos);
  EXPECT_EQ(environment.find("XDG_RUNTIME_DIR=" + FRoot.Path()), std::string::npos);
}

TEST_F(SessionLaunchTest, ASessionWithoutAUserCannotBeStartedIn) {
  // Session 8 exists but has no user, and session 9 does not exist at all. Both must be refused.
  FSessions.Sessions[8] = TSessionInfo{};
  FSessions.Sessions[8].Id = 8;
  for (const std::uint32_t session : {8u, 9u}) {
    TLaunchRequest request;
    request.Program = "/bin/true";
    request.SessionId = session;
    request.UserFiles = {FRoot / "never.log"};
    EXPECT_THROW(Launch(request), PlatformError) << session;
  }
  // The refusal comes before any user file is created.
  EXPECT_FALSE(FRoot.Exists("never.log"));
}

}  // namespace
}  // namespace kestrum::platform

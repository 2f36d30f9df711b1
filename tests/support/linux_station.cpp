/*
 * Builds a fake Linux station inside a private mount namespace, for tests that run as root. The
 * constructor enters the namespace once per process and picks two unused uids. It bind-mounts
 * extended copies of /etc/passwd and /etc/group, covers /run/systemd and /run/user with tmpfs and
 * starts the logind mock. AddSession keeps the session, user and seat files and the mock in step,
 * and each rewrite draws on the whole FSessions list. Start forks a child that blocks on a pipe
 * until the parent has bound a cgroup text over its /proc/<pid>/cgroup. Ended and the destructor
 * reap those children after first dropping that bind.
 */
#include "tests/support/linux_station.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/child_process.h"

namespace kestrum::testing {

namespace {

namespace fs = std::filesystem;

// Object path and interfaces of logind used when AddSession mirrors a session on the mock.
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kSeatInterface = "org.freedesktop.login1.Seat";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// Set after the first successful unshare; every later station of this process reuses that
// namespace.
bool gInNamespace = false;

// Appends the text for the current errno, so callers build it right after the failing call.
std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// One entry per thread, with "." and ".." skipped; 0 when the folder cannot be opened, which also
// makes EnterPrivateMounts refuse.
int ThreadCount() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* item = readdir(tasks)) {
      if (item->d_name[0] != '.') ++count;
    }
    closedir(tasks);
  }
  return count;
}

// Moves this process into a mount namespace of its own whose mounts never reach
// the machine's. Empty on success, else why not.
std::string EnterPrivateMounts() {
  if (gInNamespace) return {};
  if (geteuid() != 0) return "a station of its own needs root (a mount namespace, processes of another user)";
  // A namespace made now holds only the calling thread; others would stay outside.
  if (ThreadCount() != 1) return "the test process already runs other threads, which would stay on the machine's mounts";
  if (unshare(CLONE_NEWNS) != 0) return SystemError("cannot make a mount namespace");
  // MS_REC | MS_PRIVATE on / stops propagation both ways across the whole tree, so the tmpfs and
  // bind mounts made later never reach the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return SystemError("cannot make the mounts of the namespace private");
  }
  gInNamespace = true;
  return {};
}

// A file that cannot be opened reads as empty rather than raising.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The ofstream constructor does not raise, so the flush result is what catches a failed open or
// write.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// create_directories leaves an existing folder as it is, so mode and owner are set every time,
// also on a folder that already existed.
void MakeFolder(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  fs::create_directories(path);
  if (chmod(path.c_str(), mode) != 0 || chown(path.c_str(), uid, gid) != 0) {
    throw std::runtime_error(SystemError("cannot prepare " + path));
  }
}

// Space-separated, the form of the SESSIONS=, SEATS= and UIDS= lines; empty for no items.
std::string Join(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : " ") + item;
  return text;
}

// WriteUserFile takes the first session that passes this test as the user's DISPLAY.
bool Graphical(const TLinuxStation::TSession& session) {
  return session.Class == "user" && (session.Type == "x11" || session.Type == "wayland" || session.Type == "mir");
}

// An unused uid from the pid, so that side-by-side tests differ.
uid_t FreeUid(uid_t from = 42000 + static_cast<uid_t>(getpid() % 20000)) {
  // Steps up until neither a user nor a group has the number, so one id serves as both uid and
  // gid; with pid 12345 the search starts at 42000 + 12345 = 54345.
  uid_t uid = from;
  while (getpwuid(uid) != nullptr || getgrgid(uid) != nullptr) ++uid;
  return uid;
}

}  // namespace

// Keeps the TSession defaults (x11, class user, seat0, active), so once added it is graphical and
// the seat's active session.
TLinuxStation::TSession TLinuxStation::DisplaySession(std::string id, const TUser& user, std::string display) {
  TSession session;
  session.Id = std::move(id);
  session.Uid = user.Uid;
  session.User = user.Name;
  session.Display = std::move(display);
  return session;
}

// The cleared seat makes AddSession write no SEAT= line and take the session off seat0 on the
// mock.
TLinuxStation::TSession TLinuxStation::SshSession(std::string id, const TUser& user, std::string remoteHost) {
  TSession session;
  session.Id = std::move(id);
  session.Uid = user.Uid;
  session.User = user.Name;
  session.Type = "tty";
  session.Seat.clear();
  session.Remote = true;
  session.RemoteHost = std::move(remoteHost);
  return session;
}

// The tools are checked first, so a machine without them gets its reason before the process moves
// into a namespace.
std::string TLinuxStation::Unavailable() {
  if (const std::string missing = TDBusMock::MissingTools(); !missing.empty()) return missing;
  return EnterPrivateMounts();
}

TLinuxStation::TLinuxStation() {
  EnterNamespace();
  // The desk search starts at uid + 1, so it never takes the student's number: student 54345 gives
  // desk 54346 unless that is taken.
  const uid_t uid = FreeUid();
  FStudent = {uid, static_cast<gid_t>(uid), "kgstudent" + std::to_string(uid), FFolder / "home"};
  const uid_t desk = FreeUid(uid + 1);
  FDesk = {desk, static_cast<gid_t>(desk), "kgdesk" + std::to_string(desk), "/nonexistent"};

  // The folder holds programs and a home every user must reach.
  MakeFolder(FFolder.Path(), 0755, 0, 0);
  FPrograms = FFolder / "programs";
  MakeFolder(FPrograms, 0755, 0, 0);
  // The home belongs to the student and is closed to others.
  MakeFolder(FStudent.Home, 0700, FStudent.Uid, FStudent.Gid);

  // The copies keep every existing line and add the two accounts; a missing final newline is added
  // first so the new entry does not join the last one.
  std::string passwd = ReadText("/etc/passwd");
  if (!passwd.empty() && passwd.back() != '\n') passwd += '\n';
  passwd += FStudent.Name + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::" + FStudent.Home +
            ":/bin/sh\n";
  passwd += FDesk.Name + ":x:" + std::to_string(desk) + ":" + std::to_string(desk) + "::" + FDesk.Home +
            ":/usr/sbin/nologin\n";
  std::string group = ReadText("/etc/group");
  if (!group.empty() && group.back() != '\n') group += '\n';
  group += FStudent.Name + ":x:" + std::to_string(uid) + ":\n";
  group += FDesk.Name + ":x:" + std::to_string(desk) + ":\n";
  WriteText(FFolder / "passwd", passwd);
  WriteText(FFolder / "group", group);
  // 0644 lets programs running as the student read the accounts through the bind mounts.
  chmod((FFolder / "passwd").c_str(), 0644);
  chmod((FFolder / "group").c_str(), 0644);
  // The bind mounts cover the real files only inside this namespace; Mount records them for the
  // destructor.
  Mount(FFolder / "passwd", "/etc/passwd", nullptr, MS_BIND, nullptr);
  Mount(FFolder / "group", "/etc/group", nullptr, MS_BIND, nullptr);

  // A fresh tmpfs hides whatever the machine has there, so sd-login finds only the files this
  // station writes.
  for (const char* folder : {"/run/systemd", "/run/user"}) {
    if (!fs::exists(folder)) fs::create_directories(folder);
    Mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=755");
  }
  for (const char* folder : {"/run/systemd/sessions", "/run/systemd/users", "/run/systemd/seats"}) {
    MakeFolder(folder, 0755, 0, 0);
  }
  // The student's runtime folder, the RUNTIME= path that WriteUserFile names.
  MakeFolder("/run/user/" + std::to_string(uid), 0700, FStudent.Uid, FStudent.Gid);

  FLogind = std::make_unique<TDBusMock>("logind");
}

TLinuxStation::~TLinuxStation() {
  // SIGKILL, then a WNOWAIT wait keeps the child a zombie so /proc/<pid> still exists while its
  // cgroup bind is unmounted; only then does waitpid reap it.
  for (const pid_t pid : FRunning) {
    kill(pid, SIGKILL);
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    umount2(("/proc/" + std::to_string(pid) + "/cgroup").c_str(), MNT_DETACH);
    waitpid(pid, nullptr, 0);
  }
  FLogind.reset();
  // Newest first, so a mount made over an earlier one comes off before it.
  for (auto it = FMounts.rbegin(); it != FMounts.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
}

void TLinuxStation::EnterNamespace() {
  // Turns the reason EnterPrivateMounts gives into an exception.
  if (const std::string problem = EnterPrivateMounts(); !problem.empty()) throw std::runtime_error(problem);
}

void TLinuxStation::Mount(const std::string& source, const std::string& target, const char* type,
                          unsigned long flags, const char* data) {
  if (mount(source.c_str(), target.c_str(), type, flags, data) != 0) {
    throw std::runtime_error(SystemError("cannot mount " + source + " on " + target));
  }
  // Recorded only after success, so the destructor unmounts exactly what was mounted.
  FMounts.push_back(target);
}

void TLinuxStation::AddSession(const TSession& session) {
  // Stored first, because WriteUserFile and WriteSeatFile rebuild their files from the whole list;
  // adding an id twice keeps both entries.
  FSessions.push_back(session);
  std::ostringstream file;
  // STATE follows Active ("active" or "online"); SCOPE names the same session-<id>.scope that
  // CgroupText gives processes started in the session.
  file << "UID=" << session.Uid << "\nUSER=" << session.User << "\nACTIVE=" << (session.Active ? 1 : 0)
       << "\nSTATE=" << (session.Active ? "active" : "online") << "\nREMOTE=" << (session.Remote ? 1 : 0)
       << "\nTYPE=" << session.Type << "\nCLASS=" << session.Class << "\nSCOPE=session-" << session.Id << ".scope\n";
  if (!session.Seat.empty()) file << "SEAT=" << session.Seat << "\n";
  if (!session.Display.empty()) file << "DISPLAY=" << session.Display << "\n";
  if (!session.RemoteHost.empty()) file << "REMOTE_HOST=" << session.RemoteHost << "\n";
  if (session.VTNr != 0) file << "VTNR=" << session.VTNr << "\n";
  WriteText("/run/systemd/sessions/" + session.Id, file.str());
  WriteUserFile(session.Uid);
  WriteSeatFile();

  // logind's D-Bus side says the same. The mock puts every session on a seat
  // and makes it the seat's active one: a session on no seat is taken off again.
  TDBusMock& logind = *FLogind;
  // Signature "ssusb": id, seat, uid, user name and active flag.
  logind.Call(kManagerPath, kMockInterface, "AddSession", "ssusb", session.Id.c_str(),
              session.Seat.empty() ? "seat0" : session.Seat.c_str(), static_cast<std::uint32_t>(session.Uid),
              session.User.c_str(), session.Active ? 1 : 0);
  const std::string path = "/org/freedesktop/login1/session/" + session.Id;
  logind.SetText(path, kSessionInterface, "Class", session.Class);
  logind.SetText(path, kSessionInterface, "Type", session.Type);
  logind.SetText(path, kSessionInterface, "Display", session.Display);
  logind.SetFlag(path, kSessionInterface, "Remote", session.Remote);
  logind.SetText(path, kSessionInterface, "RemoteHost", session.RemoteHost);
  // VTNr is an unsigned 32-bit property, so it goes through Properties.Set with variant type "u"
  // rather than SetText or SetFlag.
  logind.Call(path, kProperties, "Set", "ssv", kSessionInterface, "VTNr", "u", static_cast<std::uint32_t>(session.VTNr));
  if (session.Seat.empty()) {
    // An empty (so) pair with path "/" marks the session as on no seat.
    logind.Call(path, kProperties, "Set", "ssv", kSessionInterface, "Seat", "(so)", "", "/");
    // seat0's ActiveSession goes back to the newest session still on seat0; with none there, it
    // stays as the mock left it.
    for (auto it = FSessions.rbegin(); it != FSessions.rend(); ++it) {
      if (it->Seat != "seat0") continue;
      const std::string active = "/org/freedesktop/login1/session/" + it->Id;
      logind.Call("/org/freedesktop/login1/seat/seat0", kProperties, "Set", "ssv", kSeatInterface, "ActiveSession",
                  "(so)", it->Id.c_str(), active.c_str());
      break;
    }
  }
}

void TLinuxStation::WriteUserFile(uid_t uid) {
  // Built from every stored session of the uid; NAME comes from the last match, and
  // ONLINE_SESSIONS repeats SESSIONS. For "7" (x11) and "c2" (SSH) this gives SESSIONS=7 c2,
  // SEATS=seat0, ACTIVE_SESSIONS=7 c2 and DISPLAY=7.
  std::vector<std::string> sessions;
  std::vector<std::string> active;
  std::vector<std::string> seats;
  std::string display;
  std::string name;
  for (const TSession& session : FSessions) {
    if (session.Uid != uid) continue;
    name = session.User;
    sessions.push_back(session.Id);
    if (session.Active) active.push_back(session.Id);
    if (!session.Seat.empty()) seats.push_back(session.Seat);
    if (display.empty() && Graphical(session)) display = session.Id;
  }
  std::ostringstream file;
  file << "NAME=" << name << "\nSTATE=active\nRUNTIME=/run/user/" << uid << "\n";
  if (!display.empty()) file << "DISPLAY=" << display << "\n";
  file << "SESSIONS=" << Join(sessions) << "\nSEATS=" << Join(seats) << "\nACTIVE_SESSIONS=" << Join(active)
       << "\nONLINE_SESSIONS=" << Join(sessions) << "\n";
  WriteText("/run/systemd/users/" + std::to_string(uid), file.str());
}

void TLinuxStation::WriteSeatFile() {
  // Only seat0 is written; the last stored session on it becomes ACTIVE and ACTIVE_UID whatever
  // its Active flag, as AddSession tells the mock. With no session on seat0, both lines are left
  // out.
  std::vector<std::string> sessions;
  std::vector<std::string> uids;
  const TSession* active = nullptr;
  for (const TSession& session : FSessions) {
    if (session.Seat != "seat0") continue;
    sessions.push_back(session.Id);
    uids.push_back(std::to_string(session.Uid));
    active = &session;
  }
  std::ostringstream file;
  file << "IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\n";
  if (active != nullptr) file << "ACTIVE=" << active->Id << "\nACTIVE_UID=" << active->Uid << "\n";
  file << "SESSIONS=" << Join(sessions) << "\nUIDS=" << Join(uids) << "\n";
  WriteText("/run/systemd/seats/seat0", file.str());
}

std::string TLinuxStation::InstallProgram(const std::string& source, const std::string& name) const {
  // An earlier copy of the same name is overwritten; 0755 lets the student and desk accounts run
  // it.
  const std::string target = FPrograms + "/" + name;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  if (chmod(target.c_str(), 0755) != 0) throw std::runtime_error(SystemError("cannot prepare " + target));
  return target;
}

std::string TLinuxStation::CgroupText(const TUser& user, const std::optional<std::string>& sessionId) {
  // For uid 54345 and session "7" the path is /user.slice/user-54345.slice/session-7.scope.
  const std::string slice = "/user.slice/user-" + std::to_string(user.Uid) + ".slice/";
  // Outside every session: where a desktop's launcher or `systemd-run --user` puts a program.
  const std::string path = sessionId ? slice + "session-" + *sessionId + ".scope"
                                     : slice + "user@" + std::to_string(user.Uid) + ".service/app.slice/app-test.scope";
  // The named hierarchy for a legacy or hybrid layout, the unified one for the rest.
  const std::string text = "1:name=systemd:" + path + "\n0::" + path + "\n";
  // Equal texts share one file, so each scope is written once and bound over many processes; the
  // map size is taken after insertion, so the first file is cgroup-1.
  auto& file = FCgroupFiles[text];
  if (file.empty()) {
    file = FFolder / ("cgroup-" + std::to_string(FCgroupFiles.size()));
    WriteText(file, text);
    chmod(file.c_str(), 0644);
  }
  return file;
}

pid_t TLinuxStation::Start(const std::vector<std::string>& argv, const TUser& user,
                           std::optional<std::string> sessionId) {
  if (argv.empty()) throw std::invalid_argument("nothing to start");
  const std::string cgroup = CgroupText(user, sessionId);
  // Everything the child uses is ready before the fork.
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + user.Home, "USER=" + user.Name,
                                          "LOGNAME=" + user.Name};
  std::vector<char*> args;
  for (const auto& item : argv) args.push_back(const_cast<char*>(item.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& item : environment) envp.push_back(item.data());
  envp.push_back(nullptr);
  const char* home = user.Home.c_str();

  // The pipe holds the child back until the parent has bound the cgroup text; O_CLOEXEC keeps both
  // ends out of the program.
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) throw std::runtime_error(SystemError("pipe"));
  // Saved before the fork, so the child can tell whether the parent died before PR_SET_PDEATHSIG
  // took effect.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(go[0]);
    close(go[1]);
    throw std::runtime_error(SystemError("fork"));
  }
  if (pid == 0) {
    // The child dies with the parent; if the parent is already gone, getppid differs and the child
    // leaves with 126.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    close(go[1]);
    char byte = 0;
    ssize_t count = 0;
    do {
      count = read(go[0], &byte, 1);
    } while (count < 0 && errno == EINTR);
    // Anything but one byte, such as end of file after the parent closed the pipe on a failed
    // bind, ends the child with 126 before the program runs.
    if (count != 1) _exit(126);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    // Root keeps its credentials. Others drop supplementary groups, then set gid before uid, since
    // after setuid the gid could no longer change. 125 marks a failed switch and 127 a failed
    // execve.
    if (user.Uid != 0 && (setgroups(0, nullptr) != 0 || setgid(user.Gid) != 0 || setuid(user.Uid) != 0)) _exit(125);
    if (chdir(home) != 0 && chdir("/") != 0) _exit(125);
    // execve searches no PATH, so argv[0] must be a full path.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(go[0]);
  // Registered before the bind, so the destructor also kills and reaps a child whose bind failed.
  FRunning.insert(pid);
  const std::string target = "/proc/" + std::to_string(pid) + "/cgroup";
  // The child is still waiting on the pipe, so the program reads the bound text from its first
  // instruction.
  if (mount(cgroup.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    const std::string problem = SystemError("cannot bind a cgroup text over " + target);
    close(go[1]);
    throw std::runtime_error(problem);
  }
  // One byte releases the child; the pid stays in FRunning whether or not the write succeeds.
  const ssize_t written = write(go[1], "g", 1);
  close(go[1]);
  if (written != 1) throw std::runtime_error(SystemError("cannot start the process"));
  return pid;
}

bool TLinuxStation::Ended(pid_t pid) {
  // A pid that was never started here or is already reaped counts as ended.
  if (!FRunning.contains(pid)) return true;
  siginfo_t info{};
  // WNOHANG | WNOWAIT only peeks: a live child leaves si_pid 0 and gives false, and an exited one
  // stays a zombie until the waitpid below.
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid) {
    return false;
  }
  // The bind goes while the process's folder is still there to name it.
  umount2(("/proc/" + std::to_string(pid) + "/cgroup").c_str(), MNT_DETACH);
  waitpid(pid, nullptr, 0);
  FRunning.erase(pid);
  return true;
}

std::string TLinuxStation::Executable(pid_t pid) {
  char buffer[PATH_MAX];
  // readlink writes no terminating null, so the returned length bounds the string; 0 or -1 gives
  // empty.
  const ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer);
  return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

std::map<std::string, std::string> TLinuxStation::ServiceEnvironment() const {
  // Points the service's system bus at the mock's private bus.
  return {{"KESTRUM_PLATFORM", "linux"}, {"DBUS_SYSTEM_BUS_ADDRESS", FLogind->Address()}};
}

int TLinuxStation::DeskPid() const {
  const auto read = [](const std::filesystem::path& APath) {
    std::ifstream in(APath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  int found = 0;
  // Scans the numeric /proc entries owned by the desk uid and skips zombies; among those whose
  // comm starts with "stationdesk", the last one listed wins.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != FDesk.Uid) continue;
    if (read(entry.path() / "status").find("State:\tZ") != std::string::npos) continue;
    if (read(entry.path() / "comm").rfind("stationdesk", 0) == 0) found = std::stoi(name);
  }
  return found;
}

std::pair<int, std::string> TLinuxStation::RunAsStudent(const std::string& ALine,
                                                        const std::map<std::string, std::string>& AEnv,
                                                        const std::string& AOutputFile,
                                                        std::chrono::milliseconds ATimeout) const {
  // The outer shell runs setpriv, which sets uid and gid and clears groups before the inner
  // /bin/sh runs ALine, placed between single quotes as it stands.
  const std::string command = "setpriv --reuid=" + std::to_string(FStudent.Uid) + " --regid=" +
                              std::to_string(FStudent.Gid) + " --clear-groups -- /bin/sh -c '" + ALine + "'";
  return ChildProcess::Run("/bin/sh", {"-c", command}, AEnv, AOutputFile, ATimeout);
}

}  // namespace kestrum::testing

#pragma once
// A Linux station faked around the real service, for tests as root. The test
// process moves into a mount namespace of its own (at the first station, while
// it runs no other thread, so that every later thread and child is in it too),
// where:
//   - tmpfs covers /run/systemd and /run/user, and sd-login reads the session,
//     user and seat files written here, never the machine's;
//   - /etc/passwd and /etc/group are copies with the station's student added;
//   - a process started here gets a text bound over its /proc/<pid>/cgroup that
//     puts it in a session (or in its user manager's scope, outside every
//     session) before its program starts;
// and logind's D-Bus side is python3-dbusmock on a private bus, kept in step
// with the files. The real service started with ServiceEnvironment() sees that
// station.
//
//   if (auto why = TLinuxStation::Unavailable(); !why.empty()) GTEST_SKIP() << why;
//   TLinuxStation station;
//   station.AddSession(TLinuxStation::DisplaySession("7", station.Student(), ":93"));
//   pid_t game = station.Start({station.Program("game"), "60"}, station.Student(), "7");
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/dbus_mock.h"
#include "tests/support/temp_root.h"

namespace kestrum::testing {

class TLinuxStation {
 public:
  struct TUser {
    uid_t Uid = 0;
    gid_t Gid = 0;
    std::string Name;
    std::string Home;
  };

  struct TSession {
    std::string Id;  // logind's id ("7", "c2")
    uid_t Uid = 0;
    std::string User;
    std::string Type = "x11";  // "x11", "wayland", "tty", ...
    std::string Class = "user";
    std::string Seat = "seat0";  // empty: a session on no seat (SSH)
    bool Remote = false;
    std::string RemoteHost;
    std::string Display;  // X11 display (":93")
    unsigned VTNr = 0;    // its virtual terminal, 0: none
    bool Active = true;
  };

  // A graphical session of the user on seat0 (the user's display session), and
  // a remote text session on no seat.
  static TSession DisplaySession(std::string id, const TUser& user, std::string display);
  static TSession SshSession(std::string id, const TUser& user, std::string remoteHost);

  // Empty when this process can hold a station: dbus-daemon and dbusmock there,
  // and the process in the station's mount namespace (it moves there to find
  // out: that needs root and, the first time, no other thread); else why not,
  // the reason for a test to skip.
  static std::string Unavailable();

  // Enters the namespace (once per process), mounts what the station needs and
  // starts logind's mock. Raises std::runtime_error when any of it fails.
  TLinuxStation();
  // Kills and reaps the processes it started, then unmounts what it mounted.
  ~TLinuxStation();
  TLinuxStation(const TLinuxStation&) = delete;
  TLinuxStation& operator=(const TLinuxStation&) = delete;

  // An unprivileged account of this station, its uid drawn from this process's
  // pid so that stations of tests running side by side never share one (the
  // services of both see every process of the machine).
  const TUser& Student() const { return FStudent; }
  // A system account of the station for the lock screen (no home, no shell).
  const TUser& Desk() const { return FDesk; }
  static TUser Root() { return {0, 0, "root", "/root"}; }

  // Writes the session's file and its user's and seat's, and adds it to the mock.
  // A graphical session of class "user" is its user's display session, the last
  // one added on a seat is the seat's active one.
  void AddSession(const TSession& session);

  // A folder every user may read and run from, for the test's programs.
  const std::string& Programs() const { return FPrograms; }
  // Copies an executable into Programs() under the name; returns its path.
  std::string InstallProgram(const std::string& source, const std::string& name) const;

  // Starts the argument vector (argv[0] a full path) as the user, in the session
  // with that logind id, or with no id outside every session (in the user
  // manager's scope, as programs a desktop starts through systemd are). The
  // cgroup text is in place before the program runs. Output goes to /dev/null.
  pid_t Start(const std::vector<std::string>& argv, const TUser& user, std::optional<std::string> sessionId);
  // Whether a process started here has ended (it is reaped then); a pid this
  // station does not run (any more) has.
  bool Ended(pid_t pid);
  // The target of /proc/<pid>/exe; empty when it cannot be read.
  static std::string Executable(pid_t pid);

  // The StationDesk that runs as the desk account (the only one of this
  // station); 0 when none does.
  int DeskPid() const;
  // A shell line run as the student (setpriv) with that environment; its exit
  // code and output (also written to AOutputFile).
  std::pair<int, std::string> RunAsStudent(const std::string& ALine, const std::map<std::string, std::string>& AEnv,
                                           const std::string& AOutputFile, std::chrono::milliseconds ATimeout) const;

  // The environment for stationkeeper on this station: the linux backend and
  // logind's bus.
  std::map<std::string, std::string> ServiceEnvironment() const;
  TDBusMock& Logind() { return *FLogind; }

 private:
  void EnterNamespace();
  void Mount(const std::string& source, const std::string& target, const char* type, unsigned long flags,
             const char* data);
  std::string CgroupText(const TUser& user, const std::optional<std::string>& sessionId);
  void WriteUserFile(uid_t uid);
  void WriteSeatFile();

  TempRoot FFolder;
  std::string FPrograms;
  TUser FStudent;
  TUser FDesk;
  std::vector<std::string> FMounts;  // unmounted in reverse order
  std::vector<TSession> FSessions;
  std::map<std::string, std::string> FCgroupFiles;  // text -> file
  std::set<pid_t> FRunning;  // started here and not reaped yet
  std::unique_ptr<TDBusMock> FLogind;
};

}  // namespace kestrum::testing

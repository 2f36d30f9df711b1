/*
 * Lists, kills, follows and starts processes, and places a started program in a user's session
 * when the request names one. PlanFor starts from PlanOf and, for a session, looks the session up
 * through the terminal services and picks the account. The environment comes either from the
 * user's session (SessionEnvironment) or, for a separate account on an X11 session, is built from
 * scratch with its own runtime folder and display cookie (AccountPlan). A path taken from the
 * session's environment is passed on only when OwnedBy shows that the file, folder or socket
 * belongs to the user.
 */
#include "platform/linux/linux_processes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/linux/process_kill.h"
#include "platform/linux/x_server.h"

namespace kestrum::platform {

namespace {

constexpr const char* kPath = "/usr/local/bin:/usr/bin:/bin";
constexpr std::string_view kUnixPath = "unix:path=";

// Whether the path is of that type and the user's: values from a session's
// environment are the user's word, and a program of theirs must not be pointed
// at another account's files.
bool OwnedBy(const std::string& path, uid_t uid, mode_t type) {
  // stat follows links, so the target's owner and type are what is checked; an empty or relative
  // path is refused.
  struct stat info {};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &info) == 0 && info.st_uid == uid &&
         (info.st_mode & S_IFMT) == type;
}

// The socket of a "unix:path=..." bus address; empty for any other kind.
std::string BusSocket(const std::string& address) {
  // unix:path=/run/user/1000/bus,guid=x gives /run/user/1000/bus; a tcp: or unix:abstract= address
  // gives an empty text.
  if (address.compare(0, kUnixPath.size(), kUnixPath) != 0) return {};
  const std::string rest = address.substr(kUnixPath.size());
  return rest.substr(0, rest.find_first_of(",;"));
}

void Add(std::vector<std::string>& environment, std::string_view name, const std::string& value) {
  environment.push_back(std::string(name) + "=" + value);
}

}  // namespace

TLinuxProcesses::TLinuxProcesses(TCensusSessions censusSessions, ITerminalServices& sessions)
    : FCensus(std::move(censusSessions)), FSessions(sessions) {}

std::vector<TProcessEntry> TLinuxProcesses::List() { return FCensus.List(); }

bool TLinuxProcesses::Kill(int pid, std::uint64_t startTime, int waitMs) {
  return KillProcess(static_cast<pid_t>(pid), startTime, waitMs);
}

int TLinuxProcesses::CurrentPid() { return static_cast<int>(::getpid()); }

TFollowed TLinuxProcesses::Follow(int pid, std::function<void()> AOnEnd) {
  return FWatch.Follow(static_cast<pid_t>(pid), std::move(AOnEnd));
}

void TLinuxProcesses::Unfollow(std::uint64_t ticket) { FWatch.Unfollow(ticket); }

int TLinuxProcesses::Launch(const TLaunchRequest& request) {
  TLaunchPlan plan = PlanFor(request);
  // The request's own entries are appended after the planned ones, and only when the plan has an
  // environment at all.
  if (plan.Environment) {
    plan.Environment->insert(plan.Environment->end(), request.Environment.begin(), request.Environment.end());
  }
  return static_cast<int>(StartProgram(plan));
}

TCapturedRun TLinuxProcesses::RunCaptured(const TLaunchRequest& request, std::chrono::milliseconds ATimeout,
                                          std::stop_token AStop) {
  return platform::RunCaptured(PlanFor(request), ATimeout, std::move(AStop));
}

TLaunchPlan TLinuxProcesses::PlanFor(const TLaunchRequest& request) {
  TLaunchPlan plan = PlanOf(request);
  // Without a session, the plan from PlanOf is used unchanged.
  if (!request.SessionId) return plan;

  const std::string prefix = "cannot start " + request.Program + " in session " + std::to_string(*request.SessionId);
  const auto session = FSessions.QuerySession(*request.SessionId);
  if (!session) throw PlatformError(prefix + ": there is no such session");
  if (session->User.empty()) throw PlatformError(prefix + ": nobody is logged on there");
  const auto user = LookUpLaunchUser(session->User);
  if (!user) throw PlatformError(prefix + ": there is no account " + session->User);
  // Root switches to the session's user. A non-root caller may only start programs as itself, and
  // then plan.User stays unset.
  const uid_t caller = ::geteuid();
  if (caller == 0) {
    plan.User = *user;
  } else if (caller != user->Uid) {
    throw PlatformError(prefix + ": only root can start a program as " + user->Name);
  }
  plan.NewSession = true;
  // The lock screen of an X11 session runs as its own account; a Wayland
  // session's (which holds no input anyway) as the user.
  if (!request.Account.empty() && session->Type != "wayland") {
    return AccountPlan(plan, request, *session, prefix);
  }
  plan.WorkingFolder = user->Home.empty() ? "/" : user->Home;
  plan.Environment = SessionEnvironment(*session, *user);
  // A display is required only when the request needs one; without it SessionNotReady is thrown
  // rather than PlatformError.
  if (request.NeedsDisplay) {
    const bool hasDisplay = std::any_of(plan.Environment->begin(), plan.Environment->end(), [](const std::string& entry) {
      return entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=");
    });
    if (!hasDisplay) throw SessionNotReady(prefix + ": the session has no display yet");
  }
  return plan;
}

TLaunchPlan TLinuxProcesses::AccountPlan(TLaunchPlan plan, const TLaunchRequest& request, const TSessionInfo& session,
                                         const std::string& prefix) {
  const auto account = LookUpLaunchUser(request.Account);
  if (!account) throw PlatformError(prefix + ": there is no account " + request.Account);
  // The separate account needs root, since the program runs as it and its folder may be chowned to
  // it.
  if (::geteuid() != 0) throw PlatformError(prefix + ": only root can start a program as " + account->Name);
  if (request.RuntimeFolder.empty() || request.RuntimeFolder.front() != '/') {
    throw PlatformError(prefix + ": no runtime folder for " + account->Name);
  }
  // The display: logind's, as the display manager set it; else the X server
  // that holds the session's terminal. Never the user's environment.
  const auto display = LocalDisplayNumber(session.Display);
  // A display that logind names but that is not local is an error; no display at all falls back to
  // the session's terminal.
  if (!session.Display.empty() && !display) {
    throw PlatformError(prefix + ": the display \"" + session.Display + "\" is not a local one");
  }
  // Neither a display nor a terminal (VTNr 0) means the session is not set up yet.
  if (!display && session.VTNr == 0) throw SessionNotReady(prefix + ": the session names no display yet");
  const auto server = FXServers.Find(display.value_or(-1), static_cast<int>(session.VTNr));
  if (!server) {
    throw SessionNotReady(prefix + (display ? ": the X server of display " + session.Display + " is not there"
                                            : ": no X server holds the session's terminal"));
  }
  // A server started without an authority file lets every local client in.
  std::optional<std::string> cookie;
  if (!server->AuthFile.empty()) {
    std::string error;
    cookie = ReadDisplayCookie(*server, error);
    if (!cookie) throw PlatformError(prefix + ": " + error);
  }

  // The account's own folder: made here, never followed through a link.
  if (::mkdir(request.RuntimeFolder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw PlatformError(prefix + ": cannot create \"" + request.RuntimeFolder + "\"");
  }
  struct stat info {};
  // lstat refuses a link in place of the folder. A folder owned by someone else is chowned to the
  // account, and the mode is set to 0700 either way.
  if (::lstat(request.RuntimeFolder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      (info.st_uid != account->Uid && ::chown(request.RuntimeFolder.c_str(), account->Uid, account->Gid) != 0) ||
      ::chmod(request.RuntimeFolder.c_str(), 0700) != 0) {
    throw PlatformError(prefix + ": \"" + request.RuntimeFolder + "\" cannot be the folder of " + account->Name);
  }
  const std::string authority = request.RuntimeFolder + "/Xauthority";
  // Without a cookie any older Xauthority there is removed, and XAUTHORITY is left unset below.
  if (cookie) {
    WriteDisplayAuthority(authority, server->Display, *cookie, account->Uid, account->Gid);
  } else {
    ::unlink(authority.c_str());
  }

  plan.User = *account;
  plan.WorkingFolder = request.RuntimeFolder;
  // Nothing from the user's session environment passes into this environment except LANG.
  std::vector<std::string> environment;
  Add(environment, "HOME", request.RuntimeFolder);
  Add(environment, "USER", account->Name);
  Add(environment, "LOGNAME", account->Name);
  Add(environment, "SHELL", "/bin/sh");
  Add(environment, "PATH", kPath);
  Add(environment, "DISPLAY", ":" + std::to_string(server->Display));
  if (cookie) Add(environment, "XAUTHORITY", authority);
  Add(environment, "XDG_RUNTIME_DIR", request.RuntimeFolder);
  Add(environment, "XDG_SESSION_TYPE", "x11");
  // LANG comes from the session, else from this process.
  if (const auto language = FSessions.QuerySessionEnvironment(session.Id, "LANG"); language && !language->empty()) {
    Add(environment, "LANG", *language);
  } else if (const char* own = std::getenv("LANG")) {
    Add(environment, "LANG", own);
  }
  if (const char* root = std::getenv("KESTRUM_ROOT")) Add(environment, "KESTRUM_ROOT", root);
  plan.Environment = std::move(environment);
  return plan;
}

std::vector<std::string> TLinuxProcesses::SessionEnvironment(const TSessionInfo& session, const TLaunchUser& user) {
  const auto sessionValue = [&](const std::string& name) {
    return FSessions.QuerySessionEnvironment(session.Id, name).value_or(std::string());
  };
  std::vector<std::string> environment;
  Add(environment, "HOME", user.Home.empty() ? "/" : user.Home);
  Add(environment, "USER", user.Name);
  Add(environment, "LOGNAME", user.Name);
  Add(environment, "SHELL", user.Shell.empty() ? "/bin/sh" : user.Shell);
  Add(environment, "PATH", kPath);

  // logind's display comes first; the user's DISPLAY value is used only when logind names none.
  const std::string display = session.Display.empty() ? sessionValue("DISPLAY") : session.Display;
  if (!display.empty()) Add(environment, "DISPLAY", display);
  if (const std::string file = sessionValue("XAUTHORITY"); OwnedBy(file, user.Uid, S_IFREG)) {
    Add(environment, "XAUTHORITY", file);
  }
  std::string runtime = sessionValue("XDG_RUNTIME_DIR");
  // A session value that is not the user's falls back to /run/user/<uid>, for uid 1000
  // /run/user/1000, which is used only if it too is the user's folder. Otherwise no runtime folder
  // is set, and the bus and Wayland fallbacks below are skipped.
  if (!OwnedBy(runtime, user.Uid, S_IFDIR)) runtime = "/run/user/" + std::to_string(user.Uid);
  if (OwnedBy(runtime, user.Uid, S_IFDIR)) {
    Add(environment, "XDG_RUNTIME_DIR", runtime);
  } else {
    runtime.clear();
  }
  std::string bus = sessionValue("DBUS_SESSION_BUS_ADDRESS");
  // A unix:path address is dropped if its socket is not the user's; addresses of other kinds are
  // kept as given.
  if (const std::string socket = BusSocket(bus); !socket.empty() && !OwnedBy(socket, user.Uid, S_IFSOCK)) bus.clear();
  // With no usable address, the runtime folder's bus socket is used when it is the user's.
  if (bus.empty() && !runtime.empty() && OwnedBy(runtime + "/bus", user.Uid, S_IFSOCK)) {
    bus = std::string(kUnixPath) + runtime + "/bus";
  }
  if (!bus.empty()) Add(environment, "DBUS_SESSION_BUS_ADDRESS", bus);

  // The session's kind from logind, never from the user's environment: a
  // program that must know whether its grabs hold (an X11 session) or not (a
  // Wayland one) cannot be talked out of it.
  if (!session.Type.empty()) Add(environment, "XDG_SESSION_TYPE", session.Type);
  // The compositor's socket: a plain name in the user's own runtime folder.
  if (const std::string wayland = sessionValue("WAYLAND_DISPLAY");
      !runtime.empty() && !wayland.empty() && wayland.find('/') == std::string::npos && wayland != "." &&
      wayland != ".." && OwnedBy(runtime + "/" + wayland, user.Uid, S_IFSOCK)) {
    // Refusing "/", "." and ".." keeps runtime + "/" + name inside the runtime folder.
    Add(environment, "WAYLAND_DISPLAY", wayland);
  }

  std::string language = sessionValue("LANG");
  if (language.empty()) {
    if (const char* own = std::getenv("LANG")) language = own;
  }
  if (!language.empty()) Add(environment, "LANG", language);
  // KESTRUM_ROOT passes on from this process's environment, never from the session's.
  if (const char* root = std::getenv("KESTRUM_ROOT")) Add(environment, "KESTRUM_ROOT", root);
  return environment;
}

}  // namespace kestrum::platform

#include "platform/linux/process_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/files.h"

extern char** environ;

namespace kestrum::platform {

namespace {

// What went wrong in the child before the program ran, sent back through a pipe
// that exec closes.
enum class TStage : int { Secret = 1, Descriptors, Session, Groups, Group, User, Exec };
struct TChildFailure {
  TStage Stage;
  int Error;
};

std::string ErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

[[noreturn]] void Fail(std::string program, const std::string& reason) {
  // A NUL would end the text early.
  for (std::size_t at = program.find('\0'); at != std::string::npos; at = program.find('\0', at)) {
    program.replace(at, 1, "\\0");
  }
  throw PlatformError("cannot start " + program + ": " + reason);
}

class TDescriptor {
 public:
  explicit TDescriptor(int fd = -1) : FFd(fd) {}
  ~TDescriptor() { Close(); }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int Get() const { return FFd; }
  void Reset(int fd) {
    Close();
    FFd = fd;
  }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  int FFd;
};

struct TPipe {
  TDescriptor Read, Write;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    Read.Reset(fds[0]);
    Write.Reset(fds[1]);
    return true;
  }
};

bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

void CheckPlan(const TLaunchPlan& plan) {
  if (plan.Program.empty() || plan.Program.front() != '/') Fail(plan.Program, "not a full path");
  // A NUL would cut a text short and so change what runs.
  bool nul = HasNul(plan.Program) || HasNul(plan.WorkingFolder);
  for (const auto& argument : plan.Arguments) nul = nul || HasNul(argument);
  if (plan.Environment) {
    for (const auto& entry : *plan.Environment) nul = nul || HasNul(entry);
  }
  if (nul) Fail(plan.Program, "a NUL character in its command or environment");
}

void PrepareUserFiles(const TLaunchPlan& plan) {
  for (const auto& path : plan.UserFiles) {
    // Never through a symbolic link: the file is handed to the user.
    TDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (file.Get() < 0) Fail(plan.Program, "cannot create \"" + path + "\": " + ErrorText(errno));
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      Fail(plan.Program, "\"" + path + "\" is not a regular file");
    }
    if (plan.User && (info.st_uid != plan.User->Uid || info.st_gid != plan.User->Gid) &&
        ::fchown(file.Get(), plan.User->Uid, plan.User->Gid) != 0) {
      Fail(plan.Program, "cannot hand \"" + path + "\" to " + plan.User->Name + ": " + ErrorText(errno));
    }
  }
}

std::vector<gid_t> GroupsOf(const TLaunchUser& user) {
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(user.Name.c_str(), user.Gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return groups;
    }
    groups.resize(std::max(static_cast<std::size_t>(count), groups.size() * 2));
  }
  return {user.Gid};
}

std::vector<char*> TextPointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Everything the child needs, made before the fork: after it, in a process with
// other threads, only async-signal-safe calls are allowed (no allocation).
struct TChildSetup {
  const char* Program = nullptr;
  char* const* Arguments = nullptr;
  char* const* Environment = nullptr;
  const TLaunchUser* User = nullptr;
  const gid_t* Groups = nullptr;
  std::size_t GroupCount = 0;
  bool NewSession = false;
  bool ShieldFromMemoryKiller = false;
  const char* WorkingFolder = nullptr;
  int Secret = -1;
  int Socket = -1;
  int Report = -1;
  // The program's standard output and error (a captured run); -1: the null device.
  int Output = -1;
  int Errors = -1;
  // The null device, for the standard descriptors nothing else is given for:
  // the service's own (its journal stream) never reach a program, which a user
  // could otherwise take from it (pidfd_getfd) and write to.
  int Null = -1;
};

void Report(int fd, TStage stage, int error) {
  const TChildFailure failure{stage, error};
  [[maybe_unused]] const ssize_t written = ::write(fd, &failure, sizeof failure);
}

// Marks every descriptor from `first` up to close on exec.
bool CloseOnExecFrom(unsigned first) {
  if (::close_range(first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t last = std::min<rlim_t>(limit.rlim_cur, 1u << 20);
  for (rlim_t fd = first; fd < last; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  return true;
}

[[noreturn]] void RunChild(TChildSetup setup) {
  // The service handles or ignores signals and blocks its stop signals; the
  // program starts with the defaults.
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(signal, &action, nullptr);
  }
  // The descriptors the program gets (3: the secret, 4: the socket) are first
  // moved above them, so that placing one cannot close another.
  const auto above = [](int fd) { return fd >= 0 && fd < 5 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 5) : fd; };
  const int report = above(setup.Report);
  const int secret = above(setup.Secret);
  const int socket = above(setup.Socket);
  const int output = above(setup.Output);
  const int errors = above(setup.Errors);
  const int null = above(setup.Null);
  // Output and errors of a captured run go to its pipes; -1 after a failed move fails dup2.
  const bool placed = (setup.Secret < 0 || (secret >= 0 && ::dup2(secret, 3) == 3)) &&
                      (setup.Socket < 0 || (socket >= 0 && ::dup2(socket, 4) == 4)) && null >= 0 &&
                      ::dup2(null, 0) == 0 && ::dup2(setup.Output >= 0 ? output : null, 1) == 1 &&
                      ::dup2(setup.Errors >= 0 ? errors : null, 2) == 2;
  if (!placed) {
    Report(report, TStage::Secret, errno);
    ::_exit(127);
  }
  if (!CloseOnExecFrom(setup.Socket >= 0 ? 5 : setup.Secret >= 0 ? 4 : 3)) {
    Report(report, TStage::Descriptors, errno);
    ::_exit(127);
  }
  if (setup.Secret < 0) ::close(3);
  if (setup.NewSession && ::setsid() < 0) {
    Report(report, TStage::Session, errno);
    ::_exit(127);
  }
  if (setup.ShieldFromMemoryKiller) {
    // Needs the caller's privilege: done while the child still has it.
    const int adjust = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (adjust >= 0) {
      [[maybe_unused]] const ssize_t written = ::write(adjust, "-1000", 5);
      ::close(adjust);
    }
  }
  if (setup.User != nullptr) {
    // Raw system calls: the library's wrappers coordinate the threads of the
    // parent, which the child does not have. Groups first, the user last.
    if (::syscall(SYS_setgroups, setup.GroupCount, setup.Groups) != 0) {
      Report(report, TStage::Groups, errno);
      ::_exit(127);
    }
    const gid_t gid = setup.User->Gid;
    if (::syscall(SYS_setresgid, gid, gid, gid) != 0 || ::getgid() != gid || ::getegid() != gid) {
      Report(report, TStage::Group, errno != 0 ? errno : EPERM);
      ::_exit(127);
    }
    const uid_t uid = setup.User->Uid;
    if (::syscall(SYS_setresuid, uid, uid, uid) != 0 || ::getuid() != uid || ::geteuid() != uid) {
      Report(report, TStage::User, errno != 0 ? errno : EPERM);
      ::_exit(127);
    }
  }
  if (setup.WorkingFolder != nullptr && ::chdir(setup.WorkingFolder) != 0) {
    [[maybe_unused]] const int root = ::chdir("/");
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(setup.Program, setup.Arguments, setup.Environment);
  Report(report, TStage::Exec, errno);
  ::_exit(127);
}

// Reads exactly the size of the value; false on end of file first.
template <class T>
bool ReadWhole(int fd, T& value) {
  auto* bytes = reinterpret_cast<char*>(&value);
  std::size_t done = 0;
  while (done < sizeof value) {
    const ssize_t count = ::read(fd, bytes + done, sizeof value - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

std::string FailureText(const TChildFailure& failure, const TLaunchPlan& plan) {
  const std::string reason = ErrorText(failure.Error);
  switch (failure.Stage) {
    case TStage::Secret:
    case TStage::Descriptors:
      return "cannot set up its descriptors: " + reason;
    case TStage::Session:
      return "cannot start a new session: " + reason;
    case TStage::Groups:
    case TStage::Group:
    case TStage::User:
      return "cannot change to user " + (plan.User ? plan.User->Name : std::string()) + ": " + reason;
    default:
      return reason;
  }
}

}  // namespace

std::optional<TLaunchUser> LookUpLaunchUser(const std::string& name) {
  if (name.empty()) return std::nullopt;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int result = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (result == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (result != 0 || found == nullptr) return std::nullopt;
    return TLaunchUser{entry.pw_uid, entry.pw_gid, entry.pw_name, entry.pw_dir ? entry.pw_dir : "",
                       entry.pw_shell ? entry.pw_shell : ""};
  }
}

TLaunchPlan PlanOf(const TLaunchRequest& request) {
  TLaunchPlan plan;
  plan.Program = request.Program;
  plan.Arguments = request.Arguments;
  plan.SecretInput = request.SecretInput;
  plan.ListeningSocket = request.ListeningSocket;
  plan.UserFiles = request.UserFiles;
  plan.ShieldFromMemoryKiller = request.ShieldFromMemoryKiller;
  return plan;
}

namespace {

// What a start prepares before the fork: the texts the child's pointers point
// into, and the pipe of the secret.
struct TPrepared {
  std::vector<std::string> ArgumentTexts;
  std::vector<char*> Arguments;
  std::vector<std::string> EnvironmentTexts;
  std::vector<char*> Environment;
  std::vector<gid_t> Groups;
  TPipe Secret;
  TPipe Report;
  TDescriptor Null;
  TChildSetup Setup;
};

void Prepare(const TLaunchPlan& plan, TPrepared& prepared) {
  CheckPlan(plan);
  PrepareUserFiles(plan);

  prepared.ArgumentTexts = {plan.Program};
  prepared.ArgumentTexts.insert(prepared.ArgumentTexts.end(), plan.Arguments.begin(), plan.Arguments.end());
  prepared.Arguments = TextPointers(prepared.ArgumentTexts);
  prepared.EnvironmentTexts = plan.Environment.value_or(std::vector<std::string>());
  prepared.Environment = TextPointers(prepared.EnvironmentTexts);
  if (plan.User) prepared.Groups = GroupsOf(*plan.User);

  // The secret is in the pipe before the program exists; it reads it and then
  // the end of the pipe, as the only writer is closed here.
  TPipe& secret = prepared.Secret;
  if (plan.SecretInput) {
    if (!secret.Open()) Fail(plan.Program, ErrorText(errno));
    const int capacity = ::fcntl(secret.Write.Get(), F_GETPIPE_SZ);
    if (capacity < 0 || plan.SecretInput->size() > static_cast<std::size_t>(capacity)) {
      Fail(plan.Program, "the secret input is too long");
    }
    if (!WriteFully(secret.Write.Get(), std::string_view(reinterpret_cast<const char*>(plan.SecretInput->data()),
                                                         plan.SecretInput->size()))) {
      Fail(plan.Program, ErrorText(errno));
    }
    secret.Write.Close();
  }
  if (!prepared.Report.Open()) Fail(plan.Program, ErrorText(errno));
  prepared.Null.Reset(::open("/dev/null", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (prepared.Null.Get() < 0) Fail(plan.Program, "cannot open the null device: " + ErrorText(errno));

  TChildSetup& setup = prepared.Setup;
  setup.Program = plan.Program.c_str();
  setup.Arguments = prepared.Arguments.data();
  setup.Environment = plan.Environment ? prepared.Environment.data() : environ;
  setup.User = plan.User ? &*plan.User : nullptr;
  setup.Groups = prepared.Groups.data();
  setup.GroupCount = prepared.Groups.size();
  setup.NewSession = plan.NewSession;
  setup.ShieldFromMemoryKiller = plan.ShieldFromMemoryKiller;
  setup.WorkingFolder = plan.WorkingFolder.empty() ? nullptr : plan.WorkingFolder.c_str();
  setup.Secret = secret.Read.Get();
  setup.Socket = plan.ListeningSocket;
  setup.Report = prepared.Report.Write.Get();
  setup.Null = prepared.Null.Get();
}

// After the program's exec or its failure: raises the failure the child reported.
void CheckReport(TPrepared& prepared, const TLaunchPlan& plan) {
  TChildFailure failure{};
  if (ReadWhole(prepared.Report.Read.Get(), failure)) Fail(plan.Program, FailureText(failure, plan));
}

}  // namespace

pid_t StartProgram(const TLaunchPlan& plan) {
  TPrepared prepared;
  Prepare(plan, prepared);
  TPipe pid;
  if (!pid.Open()) Fail(plan.Program, ErrorText(errno));
  const TChildSetup& setup = prepared.Setup;
  TPipe& report = prepared.Report;
  TPipe& secret = prepared.Secret;

  // No handler of this process may run in the children before they reset them.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t program = ::_Fork();
    if (program == 0) RunChild(setup);
    const int value = program > 0 ? static_cast<int>(program) : -errno;
    [[maybe_unused]] const ssize_t written = ::write(pid.Write.Get(), &value, sizeof value);
    ::_exit(0);
  }
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (middle < 0) Fail(plan.Program, ErrorText(forkError));

  pid.Write.Close();
  report.Write.Close();
  secret.Read.Close();
  int value = 0;
  const bool gotPid = ReadWhole(pid.Read.Get(), value);
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (!gotPid) Fail(plan.Program, "the starter ended without a word");
  if (value <= 0) Fail(plan.Program, ErrorText(-value));

  // End of file without a report: exec succeeded.
  CheckReport(prepared, plan);
  return static_cast<pid_t>(value);
}

TCapturedRun RunCaptured(const TLaunchPlan& plan, std::chrono::milliseconds timeout, std::stop_token stop) {
  TPrepared prepared;
  Prepare(plan, prepared);
  TPipe output, errors;
  if (!output.Open() || !errors.Open()) Fail(plan.Program, ErrorText(errno));
  prepared.Setup.Output = output.Write.Get();
  prepared.Setup.Errors = errors.Write.Get();

  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // The program is this process's own child here: its exit code is the answer.
  const pid_t program = ::fork();
  if (program == 0) RunChild(prepared.Setup);
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (program < 0) Fail(plan.Program, ErrorText(forkError));
  prepared.Report.Write.Close();
  prepared.Secret.Read.Close();
  output.Write.Close();
  errors.Write.Close();
  try {
    CheckReport(prepared, plan);
  } catch (...) {
    while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw;
  }

  TCapturedRun run;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{output.Read.Get(), POLLIN, 0}, {errors.Read.Get(), POLLIN, 0}};
  std::string* texts[2] = {&run.Output, &run.Errors};
  int open = 2;
  bool inTime = true;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stop.stop_requested()) {
      inTime = false;
      break;
    }
    // Short rounds, so that a stop is seen soon.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        if (texts[i]->size() < kMaxCapturedOutput) texts[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  if (inTime) {
    // The program closed its output; it ends in the time left or is ended.
    while (true) {
      const pid_t ended = ::waitpid(program, &status, WNOHANG);
      if (ended == program) {
        run.Finished = true;
        break;
      }
      if (ended < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline || stop.stop_requested()) break;
      ::usleep(10000);
    }
  }
  if (!run.Finished) {
    ::kill(program, SIGKILL);
    while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (run.Finished) run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace kestrum::platform

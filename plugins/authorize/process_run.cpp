/*
 * Starts programs from an argument vector with a fixed, small environment, and never through a
 * shell. TExecArgs is built before any fork so that the child only calls async-signal-safe
 * functions. RunDetached forks twice: the middle process calls setsid, forks the program and exits
 * at once. The caller reaps only that middle process, then learns from a close-on-exec pipe
 * whether the exec succeeded. RunAndWait forks once and polls the child every 20 ms until it ends
 * or the time limit passes.
 */
#include "plugins/authorize/process_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kestrum::authorize {

namespace {

// Everything the child needs, prepared before the fork: after it only
// async-signal-safe calls are made.
struct TExecArgs {
  // Argv and Envp point into the strings of Args and Env, so they stay valid only while this
  // object lives unchanged; callers keep it const until after the fork.
  explicit TExecArgs(const std::vector<std::string>& AArgs) : Args(AArgs) {
    for (auto& arg : Args) Argv.push_back(arg.data());
    Argv.push_back(nullptr);
    for (auto& entry : Env) Envp.push_back(entry.data());
    Envp.push_back(nullptr);
  }
  std::vector<std::string> Args;
  std::vector<std::string> Env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
  std::vector<char*> Argv, Envp;
};

// In the child: /dev/null for the standard descriptors, default signals, exec.
[[noreturn]] void Exec(const TExecArgs& AExec, int AErrorPipe) {
  // If /dev/null cannot be opened, the child keeps the standard descriptors it inherited.
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // When open returned 0, 1 or 2, that descriptor is now one of the standard ones, and closing
    // it would undo the dup2.
    if (null > 2) close(null);
  }
  // The signal mask survives fork and exec, so it is emptied here; otherwise the program would
  // start with the caller's blocked signals.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // execve does no PATH search, which is why both callers refuse an Argv[0] that is not absolute.
  execve(AExec.Argv[0], AExec.Argv.data(), AExec.Envp.data());
  const int error = errno;
  // The pipe is close-on-exec, so a successful exec closes it silently; only a failure writes
  // errno into it. RunAndWait passes -1 and gets no report.
  if (AErrorPipe >= 0) (void)!write(AErrorPipe, &error, sizeof error);
  _exit(127);
}

// Retries on EINTR. Returns true only for a normal exit with code 0; here that is the middle
// process, whose 0 means the second fork worked.
bool WaitChild(pid_t APid) {
  int status = 0;
  while (waitpid(APid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool RunDetached(const std::vector<std::string>& AArgs) {
  if (AArgs.empty() || AArgs.front().empty() || AArgs.front().front() != '/') return false;
  const TExecArgs exec(AArgs);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  const pid_t child = fork();
  if (child < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return false;
  }
  if (child == 0) {
    // The middle process leaves at once, so nothing is left for the caller to reap.
    close(pipeFds[0]);
    setsid();
    const pid_t program = fork();
    if (program == 0) Exec(exec, pipeFds[1]);
    // Exit code 1 when the second fork failed makes WaitChild return false.
    _exit(program < 0 ? 1 : 0);
  }
  close(pipeFds[1]);
  // The program inherited the pipe's write end, so this read blocks until its exec closes the pipe
  // or Exec writes errno. Example: the file is missing, so four errno bytes arrive, n is not 0,
  // and the result is false.
  const bool forked = WaitChild(child);
  int error = 0;
  ssize_t n;
  while ((n = read(pipeFds[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(pipeFds[0]);
  // Nothing read: the pipe closed with the exec.
  return forked && n == 0;
}

std::optional<int> RunAndWait(const std::vector<std::string>& AArgs, std::chrono::milliseconds ALimit) {
  if (AArgs.empty() || AArgs.front().empty() || AArgs.front().front() != '/') return std::nullopt;
  const TExecArgs exec(AArgs);
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) Exec(exec, -1);
  const auto deadline = std::chrono::steady_clock::now() + ALimit;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      // The killed child is reaped right away, so it does not linger as a zombie.
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child ended by a signal gives nullopt; a failed exec gives exit code 127, which is returned
  // like any other code.
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace kestrum::authorize

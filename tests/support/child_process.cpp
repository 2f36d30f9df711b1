/*
 * Starts a program as a child through posix_spawn, with a merged environment, stdout and stderr
 * both going to one file, and a chosen setup of descriptors 3 and 4. Wait polls the child without
 * blocking and caches its exit code. Signal and the destructor read that cache, so they never
 * touch a pid once it has been reaped. Run does start, bounded wait, kill and output in one call.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestrum::testing {

namespace {

// The read end of a pipe holding the bytes, never on descriptor 3 itself (a dup2
// onto the same descriptor would keep its close-on-exec flag).
int PipeHolding(const std::string& data) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
  // Nothing reads the pipe until the child starts, so the whole text must fit in the pipe's buffer
  // (64 KiB by default on Linux), or the write below would block.
  if (data.size() > 60000) throw std::runtime_error("pipe data too large");
  const ssize_t written = data.empty() ? 0 : write(fds[1], data.data(), data.size());
  close(fds[1]);
  if (written != static_cast<ssize_t>(data.size())) {
    close(fds[0]);
    throw std::runtime_error("cannot fill the pipe");
  }
  // F_DUPFD_CLOEXEC with a minimum of 10 moves the read end to the lowest free descriptor from 10
  // up, clear of 3 and 4.
  if (fds[0] == 3) {
    const int moved = fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
    close(fds[0]);
    fds[0] = moved;
  }
  return fds[0];
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& outputFile,
                           const Descriptor3& fd3)
    : FOutputFile(outputFile) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Entries of env replace inherited ones of the same name, and the map sorts the result by name.
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is opened on the file first and then copied to 2, so both streams land in one
  // file in write order; O_TRUNC empties the file at each start.
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int pipeEnd = -1;
  if (fd3.kind == Descriptor3::Kind::Pipe) {
    pipeEnd = PipeHolding(fd3.data);
    posix_spawn_file_actions_adddup2(&actions, pipeEnd, 3);
  } else if (fd3.kind == Descriptor3::Kind::Closed) {
    posix_spawn_file_actions_addclose(&actions, 3);
  }
  // dup2 clears close-on-exec on the copy, so the descriptor reaches the child even when this
  // process set that flag, as long as it is not already 4.
  if (fd3.fd4 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3.fd4, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child starts with no signals blocked, whatever the mask of the spawning thread.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const int rc = posix_spawn(&FPid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child holds its own copy, so closing this one leaves the child as the only reader, and it
  // sees EOF after the data.
  if (pipeEnd >= 0) close(pipeEnd);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
}

ChildProcess::~ChildProcess() {
  if (!FExitCode && FPid > 0) {
    kill(FPid, SIGKILL);
    int status = 0;
    waitpid(FPid, &status, 0);
  }
}

void ChildProcess::Signal(int signal) const {
  // Once reaped, its pid may be another process's.
  if (!FExitCode) kill(FPid, signal);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (FExitCode) return FExitCode;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(FPid, &status, WNOHANG);
    if (r == FPid) {
      // A normal exit gives its status, and death by a signal gives 128 plus the signal, so
      // SIGKILL (9) gives 137.
      FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return FExitCode;
    }
    // The deadline is checked only after one waitpid, so even a zero timeout reaps a child that
    // has already ended.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ChildProcess::Output() const {
  std::ifstream in(FOutputFile);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::pair<int, std::string> ChildProcess::Run(const std::string& program, const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& env,
                                              const std::string& outputFile, std::chrono::milliseconds timeout,
                                              const Descriptor3& fd3) {
  ChildProcess child(program, args, env, outputFile, fd3);
  auto code = child.Wait(timeout);
  if (!code) {
    // After the timeout the child is killed and given 5 more seconds to be reaped; if it is still
    // not reaped, the code is -1.
    child.Signal(SIGKILL);
    code = child.Wait(std::chrono::seconds(5));
  }
  return {code.value_or(-1), child.Output()};
}

}  // namespace kestrum::testing

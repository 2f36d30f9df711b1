#pragma once
// Runs one of the project's programs as a child for end-to-end tests.
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace kestrum::testing {

// What a child finds on descriptor 3 (where programs of the project receive secrets).
struct Descriptor3 {
  enum class Kind { Inherited, Closed, Pipe };
  Kind kind = Kind::Inherited;
  std::string data;  // for Pipe: written to the pipe, which is closed before the child starts
  // A descriptor of this process the child finds on descriptor 4 (a listening
  // socket handed over); -1: none.
  int fd4 = -1;

  static Descriptor3 Inherited() { return {}; }
  static Descriptor3 Closed() { return {Kind::Closed, {}}; }
  static Descriptor3 PipeWith(std::string bytes) { return {Kind::Pipe, std::move(bytes)}; }
  Descriptor3 AndFd4(int fd) const {
    Descriptor3 copy = *this;
    copy.fd4 = fd;
    return copy;
  }
};

class ChildProcess {
 public:
  // Starts the program with the given arguments; the environment is this
  // process's with `env` laid over it. Output goes to a file, readable with Output().
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& outputFile,
               const Descriptor3& fd3 = Descriptor3::Inherited());
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int Pid() const { return FPid; }
  void Signal(int signal) const;
  // The exit code (128 + signal when killed), or nullopt when still running after the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Output() const;

  // Runs to the end (at most the timeout, then kills): {exit code, output}.
  static std::pair<int, std::string> Run(const std::string& program, const std::vector<std::string>& args,
                                         const std::map<std::string, std::string>& env, const std::string& outputFile,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                         const Descriptor3& fd3 = Descriptor3::Inherited());

 private:
  int FPid = -1;
  std::optional<int> FExitCode;
  std::string FOutputFile;
};

// Polls until the predicate holds or the timeout passes; answers the predicate's last value.
template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace kestrum::testing

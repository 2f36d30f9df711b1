#pragma once
// The start of a program, answered before it runs: the kernel holds every
// execution of a file on the watched filesystems until the guard says whether it
// may go on. Whoever answers must answer fast and never wait on anything slow;
// what it cannot tell at once goes to a worker, and an execution whose answer is
// late is let through (a guard must never hang the machine's programs).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::platform {

// One execution of a file, before the program runs.
struct TExecAttempt {
  int Pid = 0;                 // the process that executes the file
  std::uint32_t Uid = 0;       // its owner (real uid)
  std::uint32_t SessionId = 0; // its session as the census gives it (0: outside every one)
  // What the process runs until the execution succeeds: its start (with the pid
  // the census's key) and the file of its current image (0 when unknown).
  std::uint64_t Start = 0;
  std::uint64_t RunningDevice = 0;
  std::uint64_t RunningInode = 0;
  // The file opened for execution: a program, a script, an interpreter or the
  // program loader, each an attempt of its own.
  std::string Path;
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  std::int64_t ChangeTime = 0;  // nanoseconds since 1970
};

enum class TExecVerdict { Allow, Deny, Later };

struct TExecAnswer {
  TExecVerdict Verdict = TExecVerdict::Allow;
  // The deciding side's own words for its report of the answer (a refusal's message).
  std::string Report;
};

struct TExecGuardHandlers {
  // On the thread that answers the kernel: must never wait on another thread,
  // the network or a slow file. Later hands the attempt to Decide.
  std::function<TExecAnswer(const TExecAttempt&)> Judge;
  // On the guard's worker, for attempts judged Later: Allow or Deny. An answer
  // that misses the deadline is not waited for.
  std::function<TExecAnswer(const TExecAttempt&)> Decide;
  // After the kernel has its answer, for every refusal and every execution let
  // through because its decision was late (ALate; then AnAnswer is the allowance
  // and AWhy says what was late). On whichever guard thread answered: it must not wait.
  std::function<void(const TExecAttempt&, const TExecAnswer& AnAnswer, bool ALate, std::string_view AWhy)> Answered;
  // A filesystem watched, or left alone and why (one line each, for the log).
  std::function<void(std::string_view ALine)> Note;
};

struct TExecGuardOptions {
  // Mount points whose filesystems are watched, also once they are mounted
  // later; empty: every local filesystem (never FUSE or network ones).
  std::vector<std::string> MountPoints;
  std::chrono::milliseconds Deadline{1500};
};

struct TExecGuardStart {
  enum class TKind {
    Active,       // executions are answered
    Unsupported,  // the kernel or the container has no such facility: the guard is off
    Failed,       // it could not be set up for another reason: the guard is off
  };
  TKind Kind = TKind::Active;
  std::string Reason;  // why not, when not Active
};

class IExecGuard {
 public:
  virtual ~IExecGuard() = default;
  // Starts answering executions (Judge, Decide and Answered set). A second start
  // while active is refused (Failed).
  virtual TExecGuardStart Start(const TExecGuardOptions& AOptions, TExecGuardHandlers AHandlers) = 0;
  // Stops answering; executions waiting for an answer are let through. Returns
  // once no handler runs any more.
  virtual void Stop() = 0;
  virtual bool Active() const = 0;
};

}  // namespace kestrum::platform

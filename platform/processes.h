#pragma once
// Processes: the census, kills, and starting a program in a session as its user.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace kestrum::platform {

struct TProcessEntry {
  int Pid = 0;
  std::uint64_t StartTime = 0;   // the kernel's start time, with the pid a unique key
  std::uint32_t SessionId = 0;
  std::string User;
  std::string Path;              // the executable's full path; empty when unreadable
};

struct TLaunchRequest {
  std::string Program;                 // full path
  std::vector<std::string> Arguments;  // an argument vector, never a shell line
  std::optional<std::uint32_t> SessionId;  // run in this session as its user
  std::optional<int> InheritedFd;          // a descriptor the child keeps (the link-key pipe)
};

class IProcesses {
 public:
  virtual ~IProcesses() = default;
  virtual std::vector<TProcessEntry> List() = 0;
  // Kills the process if it is still the one of that start time; waits up to waitMs.
  virtual bool Kill(int pid, std::uint64_t startTime, int waitMs) = 0;
  // The new process's pid; raises PlatformError when it cannot be started.
  virtual int Launch(const TLaunchRequest& request) = 0;
};

}  // namespace kestrum::platform

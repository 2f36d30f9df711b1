#pragma once
// Starting a program: fork and exec of an argument vector (never a shell), as
// the caller or as another user, with a chosen environment. The program is
// started through an intermediate child that exits at once, so it is not this
// process's child and never stays behind as a zombie.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/processes.h"
#include "platform/types.h"

namespace kestrum::platform {

// The user a program runs as.
struct TLaunchUser {
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::string Name;
  std::string Home;
  std::string Shell;
};
// The account of that name (NSS); nullopt when there is none.
std::optional<TLaunchUser> LookUpLaunchUser(const std::string& name);

struct TLaunchPlan {
  std::string Program;                 // full path
  std::vector<std::string> Arguments;  // after the program's own name
  // "NAME=value" entries; nullopt: this process's environment.
  std::optional<std::vector<std::string>> Environment;
  // Change to this user (groups, group, user) before the start; nullopt: as the caller.
  std::optional<TLaunchUser> User;
  // A new session and process group, away from the caller's terminal.
  bool NewSession = false;
  // The working folder; "/" when it cannot be entered. Empty: the caller's.
  std::string WorkingFolder;
  // Readable on the program's descriptor 3, then end of file.
  std::optional<TBytes> SecretInput;
  // The program's descriptor 4 (a copy; the caller keeps its own). -1: none.
  int ListeningSocket = -1;
  // Created when missing (mode 0600, the folder must exist) and given to User.
  std::vector<std::string> UserFiles;
  // oom_score_adj -1000 before the user is changed (root only; ignored otherwise).
  bool ShieldFromMemoryKiller = false;
};

// What every launch request carries over as it is (program, arguments, secret,
// listening socket, user files, memory-killer shield); the session's user and environment are the
// caller's to add.
TLaunchPlan PlanOf(const TLaunchRequest& request);

// The program's pid; raises PlatformError ("cannot start <program>: <reason>")
// when it cannot be started, also when exec fails.
pid_t StartProgram(const TLaunchPlan& plan);

// Runs the program as this process's own child and collects its standard output
// and error (each up to kMaxCapturedOutput) until it ends, ATimeout passes or
// AStop is requested; a program that has not ended by then is killed (Finished
// false). Raises as StartProgram does.
TCapturedRun RunCaptured(const TLaunchPlan& plan, std::chrono::milliseconds ATimeout, std::stop_token AStop);

}  // namespace kestrum::platform

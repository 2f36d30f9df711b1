#pragma once
// The Novell user name of the console's user, for stations where the Novell
// agent ("waic" in the program folder) is installed: the name the agent prints,
// else the session's NWUSERNAME, else "Unknown".
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/processes.h"

namespace kestrum {

struct TNovellContext {
  // The agent's full path.
  std::string AgentPath;
  // The console's session; nothing when nobody is logged on.
  std::function<std::optional<std::uint32_t>()> ConsoleSession;
  // Runs the agent in the session as its user and collects what it prints.
  std::function<platform::TCapturedRun(const platform::TLaunchRequest&, std::chrono::milliseconds, std::stop_token)>
      Run;
  // A variable of the session's environment.
  std::function<std::optional<std::string>(std::uint32_t ASessionId, const std::string& AName)> SessionVariable;
  // The folder of the agent's own logs, made before it runs when not empty.
  std::string LogFolder;
};

inline constexpr const char* kNovellAgentName = "waic";
inline constexpr std::chrono::milliseconds kNovellAgentTimeout{15000};

// Never raises; "Unknown" when no name is found.
std::string FindNovellUserName(const TNovellContext& AContext, std::stop_token AStop);

}  // namespace kestrum

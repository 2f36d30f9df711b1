/*
 * Finds the console session and runs the agent there through the context's Run, limited to
 * kNovellAgentTimeout, taking its output with line breaks removed. When that gives nothing, it
 * falls back to the session's NWUSERNAME variable and then to "Unknown". Each failure is logged
 * and leads on to the next fallback, so the caller always gets a string.
 */
#include "service/control/novell_name.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "common/logger.h"

namespace kestrum {

namespace {

std::optional<std::string> AgentName(const TNovellContext& AContext, std::uint32_t ASessionId,
                                     std::stop_token AStop) {
  if (!AContext.LogFolder.empty()) {
    std::error_code error;
    // The error_code overload does not raise: a folder that cannot be made is logged and the agent
    // still runs.
    std::filesystem::create_directories(AContext.LogFolder, error);
    if (error) TLogger::Info("Can not create directory for novell logs - " + error.message());
  }
  platform::TLaunchRequest request;
  request.Program = AContext.AgentPath;
  request.SessionId = ASessionId;
  platform::TCapturedRun run;
  try {
    run = AContext.Run(request, kNovellAgentTimeout, std::move(AStop));
  } catch (const std::exception& e) {
    TLogger::Info(std::string("Start Novell module: can not start process ") + e.what());
    return std::nullopt;
  }
  // A run that did not finish gives no name, whatever it printed.
  if (!run.Finished) {
    TLogger::Info("Waic is not stopped in time");
    return std::nullopt;
  }
  // A negative exit code appears as 100 only in the log; the check below uses the real code.
  TLogger::Fine(fmt::format("Ready to read. Exit code: {}", run.ExitCode < 0 ? 100 : run.ExitCode));
  if (!run.Errors.empty()) TLogger::Info("Waic stderr " + run.Errors);
  if (run.ExitCode != 0) return std::nullopt;
  std::string name = run.Output;
  // Only CR and LF are removed, wherever they are: "jdoe\r\n" gives "jdoe", while spaces stay.
  std::erase_if(name, [](char c) { return c == '\r' || c == '\n'; });
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

std::string FindNovellUserName(const TNovellContext& AContext, std::stop_token AStop) {
  const std::optional<std::uint32_t> session = AContext.ConsoleSession ? AContext.ConsoleSession() : std::nullopt;
  if (!session) {
    TLogger::Info("Novell user name: nobody is logged on at the console");
    return "Unknown";
  }
  if (AContext.Run) {
    if (auto name = AgentName(AContext, *session, AStop)) return *name;
  }
  TLogger::Info("Failed to obtain novell username from waic, will use registry");
  if (AContext.SessionVariable) {
    try {
      // An empty variable counts the same as a missing one.
      if (auto name = AContext.SessionVariable(*session, "NWUSERNAME"); name && !name->empty()) {
        TLogger::Info("Novell username from registry " + *name);
        return *name;
      }
    } catch (const std::exception& e) {
      TLogger::Info(std::string("Novell username from registry failed ") + e.what());
    }
  }
  return "Unknown";
}

}  // namespace kestrum

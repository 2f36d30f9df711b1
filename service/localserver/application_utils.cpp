/*
 * Launches programs in a user's session through the platform's process service and creates the
 * session-limit notifier unless a key-store value disables it. It also ends the helper programs
 * found in a given process list. A failure to launch or to end a process is logged instead of
 * thrown.
 */
#include "service/localserver/application_utils.h"

#include <exception>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/utils.h"
#include "platform/platform.h"

namespace kestrum {

bool TApplicationUtils::StartApplication(std::uint32_t SessionId, const std::string& AppPath,
                                         const std::vector<std::string>& Arguments,
                                         std::optional<TBytes> ASecretInput) {
  platform::TLaunchRequest request;
  request.Program = AppPath;
  request.Arguments = Arguments;
  request.SessionId = SessionId;
  request.SecretInput = std::move(ASecretInput);
  try {
    // The platform reports a failed launch by throwing, and that exception is turned into a logged
    // warning and a false result.
    const int pid = platform::Current().Processes().Launch(request);
    TLogger::Finest(fmt::format("Start application: all right (pid {}, session {})", pid, SessionId));
    return true;
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("Start application: can not start process ") + e.what());
    return false;
  }
}

std::unique_ptr<TSLNotifier> TApplicationUtils::StartSLNotifier(std::int64_t SessionLength, int ADelay,
                                                               std::uint32_t SessionId, const std::string& AProgram) {
  // Only the exact text "1" disables the notifier; any other returned value lets it start.
  if (TUtils::ReadRegistryKey("DisableSLNotifier") == "1") return nullptr;
  return std::make_unique<TSLNotifier>(SessionLength, ADelay, SessionId,
                                       AProgram.empty() ? platform::Folders::ProgramFolder() + kSLNotifierName
                                                        : AProgram);
}

void TApplicationUtils::StopApplication(const std::vector<platform::TProcessEntry>& AProcesses,
                                        const std::string& AProgramFolder, int AWaitMs) {
  const std::string messenger = AProgramFolder + kMessengerName;
  const std::string notifier = AProgramFolder + kSLNotifierName;
  for (const auto& process : AProcesses) {
    // Matching is by the exact joined path, so AProgramFolder must end with its separator; a
    // helper of the same name in another folder is skipped.
    if (process.Path != messenger && process.Path != notifier) continue;
    try {
      // The process's start time is passed along with its pid. A failure to end one process is
      // logged at Fine level, and the loop goes on to the rest.
      platform::Current().Processes().Kill(process.Pid, process.StartTime, AWaitMs);
    } catch (const std::exception& e) {
      TLogger::Fine(fmt::format("Can not end {} - {}", process.Path, e.what()));
    }
  }
}

}  // namespace kestrum

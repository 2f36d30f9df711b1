#include "service/localserver/application_utils.h"

#include <exception>

#include <fmt/format.h>

#include "common/logger.h"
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
    const int pid = platform::Current().Processes().Launch(request);
    TLogger::Finest(fmt::format("Start application: all right (pid {}, session {})", pid, SessionId));
    return true;
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("Start application: can not start process ") + e.what());
    return false;
  }
}

void TApplicationUtils::StopApplication(const std::vector<platform::TProcessEntry>& AProcesses,
                                        const std::string& AProgramFolder, int AWaitMs) {
  const std::string messenger = AProgramFolder + kMessengerName;
  const std::string notifier = AProgramFolder + kSLNotifierName;
  for (const auto& process : AProcesses) {
    if (process.Path != messenger && process.Path != notifier) continue;
    try {
      platform::Current().Processes().Kill(process.Pid, process.StartTime, AWaitMs);
    } catch (const std::exception& e) {
      TLogger::Fine(fmt::format("Can not end {} - {}", process.Path, e.what()));
    }
  }
}

}  // namespace kestrum

#pragma once
// Starting the product's helper programs in a user's session (the messenger
// and, with the session limit, its notifier) and ending them when the service
// stops. StationDesk has its own starter (TUIModuleConnector): it also gets its
// link key and its log file.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes.h"
#include "service/localserver/sl_notifier.h"

namespace kestrum {

class TApplicationUtils {
 public:
  // The helper programs, in the service's own folder.
  static constexpr const char* kMessengerName = "stationnotice";
  static constexpr const char* kSLNotifierName = "slnotifier";

  // Starts the program in the session as its user with these arguments and,
  // when given, ASecretInput on its descriptor 3; false (and logged) when it
  // could not be started.
  static bool StartApplication(std::uint32_t SessionId, const std::string& AppPath,
                               const std::vector<std::string>& Arguments,
                               std::optional<TBytes> ASecretInput = std::nullopt);
  // Starts the countdown notifier in the session, after ADelay seconds, showing
  // the seconds left then (SessionLength - ADelay); it runs until the returned
  // object is released. Null when the key-store value "DisableSLNotifier" is "1".
  // AProgram empty: "slnotifier" in the service's own folder.
  static std::unique_ptr<TSLNotifier> StartSLNotifier(std::int64_t SessionLength, int ADelay, std::uint32_t SessionId,
                                                      const std::string& AProgram = {});
  // Ends every process of the list that runs one of the helper programs next to
  // the service (a copy elsewhere is left alone); waits up to AWaitMs for each.
  static void StopApplication(const std::vector<platform::TProcessEntry>& AProcesses,
                              const std::string& AProgramFolder, int AWaitMs = 5000);
};

}  // namespace kestrum

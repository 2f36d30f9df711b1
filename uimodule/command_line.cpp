/*
 * Reads StationDesk's command line and works out where it talks to the service and where its lock
 * file lives.
 */
#include "uimodule/command_line.h"

#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/local_link.h"
#include "common/utils.h"
#include "platform/single_instance.h"

namespace kestrum {

TDeskCommandLine ParseDeskCommandLine(const std::vector<std::string>& AArguments) {
  TDeskCommandLine result;
  if (!AArguments.empty()) {
    // Ports outside 1..65535 keep the default 8087.
    if (const auto port = TryStrToInt(AArguments[0]); port && *port > 0 && *port <= 65535) {
      result.ServicePort = *port;
    }
  }
  if (AArguments.size() > 1) {
    const std::string text = Trim(AArguments[1]);
    std::uint32_t id = 0;
    // The whole trimmed text must be the number: "12a", "-1" and values above 4294967295 leave
    // SessionId empty.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (!text.empty() && error == std::errc() && end == text.data() + text.size()) result.SessionId = id;
  }
  return result;
}

std::string DeskServiceSocket(bool AWaylandSession) {
  if (AWaylandSession) return {};
  const std::string path = locallink::DeskLinkSocketPath();
  std::error_code error;
  // The error_code overload makes a missing or unreadable path give false rather than throw. With
  // no socket, the result is empty and the port is used.
  return std::filesystem::is_socket(path, error) ? path : std::string();
}

std::string DeskLockFileName(std::uint32_t ASessionId) {
  std::string folder = platform::UserRuntimeFolder();
  if (folder.empty()) folder = GetDataFolder() + "Logs/";
  return fmt::format("{}stationdesk.{}.lock", folder, ASessionId);
}

}  // namespace kestrum

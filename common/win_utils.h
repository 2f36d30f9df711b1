#pragma once
// Helpers over the station's identity and accounts.
#include <string>
#include <string_view>

namespace kestrum {

class TWinUtils {
 public:
  // The station's short host name in capitals; empty on failure.
  static std::string GetComputerNetName();
  // The folders system programs live in.
  static std::string GetSystemDir();
  static std::string GetWinDir();
  // Whether the owner of the given process is an administrator; false on any failure.
  static bool IsAdmin(int ShellHandle);
  // The same test for this process.
  static bool IsAdmin();
  // The same test for a session's user (the user stands for the session's token).
  static bool IsAdminByToken(std::string_view AUser);
  // The account's identifier in text form; raises platform::PlatformError for an unknown account.
  static std::string GetUserSIDStr(std::string_view SystemName, std::string_view AccountName);
};

// "<product name> (Version <major>.<minor>, Build <build>, 64-bit Edition)".
std::string GetOSDescription();

}  // namespace kestrum

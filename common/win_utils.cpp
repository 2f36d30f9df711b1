/*
 * Wraps the platform's system-information, folder and account queries. The computer-name and
 * administrator queries turn any exception into an empty name or false, so callers cannot tell
 * failure from a negative answer; the folder, identifier and OS queries let exceptions through,
 * and GetUserSIDStr throws when an account has no identifier.
 */
#include "common/win_utils.h"

#include <fmt/format.h>

#include "platform/platform.h"

namespace kestrum {

std::string TWinUtils::GetComputerNetName() {
  try {
    return platform::Current().SystemInfo().ComputerName();
  } catch (const std::exception&) {
    return {};
  }
}

std::string TWinUtils::GetSystemDir() { return platform::Current().GetFolders().Path("/usr/bin"); }

std::string TWinUtils::GetWinDir() { return platform::Current().GetFolders().Path("/"); }

bool TWinUtils::IsAdmin(int ShellHandle) {
  try {
    return platform::Current().Accounts().IsProcessOwnerAdministrator(ShellHandle);
  } catch (const std::exception&) {
    return false;
  }
}

bool TWinUtils::IsAdmin() {
  try {
    return platform::Current().Accounts().IsCurrentProcessAdministrator();
  } catch (const std::exception&) {
    return false;
  }
}

bool TWinUtils::IsAdminByToken(std::string_view AUser) {
  try {
    return platform::Current().Accounts().IsAdministrator(AUser);
  } catch (const std::exception&) {
    return false;
  }
}

// The system name is ignored; the account is looked up on this station only.
std::string TWinUtils::GetUserSIDStr(std::string_view /*SystemName*/, std::string_view AccountName) {
  const auto id = platform::Current().Accounts().AccountId(AccountName);
  if (!id) {
    throw platform::PlatformError("No mapping between account names and security IDs was done.");
  }
  return *id;
}

std::string GetOSDescription() {
  const auto os = platform::Current().SystemInfo().GetOsVersion();
  // The edition text comes from Is64Bit; the version fields appear as the platform reports them.
  return fmt::format("{} (Version {}.{}, Build {}, {})", os.ProductName, os.Major, os.Minor, os.Build,
                     os.Is64Bit ? "64-bit Edition" : "32-bit Edition");
}

}  // namespace kestrum

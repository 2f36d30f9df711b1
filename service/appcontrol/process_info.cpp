/*
 * Gives census entries their text forms and copies, and turns native image paths into plain ones.
 */
#include "service/appcontrol/process_info.h"

#include <fmt/format.h>

#include "common/utils.h"

namespace kestrum {

std::string TFileVersionInfo::ToString() const {
  return fmt::format("{}|{}|{}|{}", FileType, FileDescription, FileVersion, CompanyName);
}

TProcessInfo TProcessInfo::Clone() const {
  TProcessInfo result;
  result.FPId = FPId;
  result.FName = FName;
  result.FCompanyName = FCompanyName;
  result.FVersion = FVersion;
  result.FProcessPath = FProcessPath;
  result.FStartTime = FStartTime;
  result.FStartKey = FStartKey;
  result.FExeDevice = FExeDevice;
  result.FExeInode = FExeInode;
  return result;
}

std::string TProcessInfo::GetShortName() const {
  // Example: ".../bin/my.tool.exe" is cut after the last "/" or "\", leaving "my.tool.exe". Its
  // last dot is at 7, giving "my.tool".
  const std::size_t slash = FProcessPath.find_last_of("\\/");
  const std::string_view file =
      slash == std::string::npos ? std::string_view(FProcessPath) : std::string_view(FProcessPath).substr(slash + 1);
  const std::size_t dot = file.rfind('.');
  // "gimp" or ".hidden": nothing to cut, the name itself is what the user knows.
  if (dot == std::string_view::npos || dot == 0) return std::string(file);
  return std::string(file.substr(0, dot));
}

std::string TProcessInfo::GetBeautifulName() const { return FName.empty() ? GetShortName() : FName; }

std::string TProcessInfo::ToString() const {
  // The pid is padded to six columns and the session to two; the start time goes through
  // formatUTCTime.
  return fmt::format("{:6} {:2} {} {} {} {} {}", FPId, FSessionId, FProcessPath, FName, FCompanyName, FVersion,
                     TUtils::formatUTCTime(FStartTime));
}

std::string NormalizeProcessPath(std::string_view APath, std::string_view AWindowsFolder) {
  constexpr std::string_view kNtPrefix = "\\??\\";
  constexpr std::string_view kSystemRoot = "\\SystemRoot";
  if (APath.starts_with(kNtPrefix)) return std::string(APath.substr(kNtPrefix.size()));
  // The test includes the trailing backslash, so a name that merely starts with "\SystemRoot" is
  // left alone. The cut keeps that backslash: "\SystemRoot\System32\a.exe" with folder
  // "C:\Windows" becomes "C:\Windows\System32\a.exe".
  if (APath.starts_with("\\SystemRoot\\")) {
    return std::string(AWindowsFolder) + std::string(APath.substr(kSystemRoot.size()));
  }
  return std::string(APath);
}

}  // namespace kestrum

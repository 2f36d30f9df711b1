/*
 * Builds the census of the station's processes from the platform's list. Each path is normalized,
 * and each entry gets a start time and filtered version texts. Two caches spare repeated version
 * lookups. FLive holds what was found for each process of the previous census and is replaced
 * whole on every census. FVersionCache is keyed by "pid|start|path" and keeps each result it is
 * given, including empty ones. Stopping a process always passes through IsUserProcess, and a kill
 * by pid alone first takes a fresh census for the start key. Context members left empty are filled
 * with the process-wide platform's services in the constructor.
 */
#include "service/appcontrol/beholder.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/logger.h"
#include "common/utils.h"
#include "platform/folders.h"
#include "platform/platform.h"

namespace kestrum {

TBeholder::TBeholder(TBeholderContext AContext)
    : FContext(std::move(AContext)), FVersionCache(FContext.VersionCacheSize) {
  if (FContext.Processes == nullptr) FContext.Processes = &platform::Current().Processes();
  if (FContext.VersionInfo == nullptr) FContext.VersionInfo = &platform::Current().VersionInfo();
  if (FContext.ProgramFolder.empty()) FContext.ProgramFolder = platform::Folders::ProgramFolder();
  // The trailing slash makes the prefix test in IsUserProcess match only inside the folder:
  // without it, "/opt/k" would also match "/opt/kx/app".
  if (!FContext.ProgramFolder.ends_with('/')) FContext.ProgramFolder += '/';
  FOwnPid = FContext.Processes->CurrentPid();
}

platform::ITerminalServices& TBeholder::TerminalServices() const {
  return FContext.TerminalServices != nullptr ? *FContext.TerminalServices : platform::Current().TerminalServices();
}

std::string TBeholder::CacheKey(const platform::TProcessEntry& AEntry) {
  // The path belongs to the key: a process that replaces its image (exec) keeps
  // its pid and start, and must not keep the version data of its former image.
  return fmt::format("{}|{}|{}", AEntry.Pid, AEntry.StartTime, AEntry.Path);
}

// Hashes the same fields that operator== compares, so keys that compare equal always hash alike.
std::size_t TBeholder::TLiveKeyHash::operator()(const TLiveKey& AKey) const {
  const TProcessKey& p = AKey.Process;
  return std::hash<std::string>()(AKey.Path) ^
         (std::hash<std::uint64_t>()(p.Start ^ (p.ExeInode * 0x9E3779B97F4A7C15ull) ^ p.ExeDevice) * 31 + p.Pid);
}

TBeholder::TLiveData TBeholder::Examine(const platform::TProcessEntry& AEntry) {
  TLiveData data;
  // A start time of 0 leaves StartTime at 0 rather than converting the epoch.
  if (AEntry.StartTimeUnix != 0) {
    data.StartTime = ToDateTime(std::chrono::system_clock::from_time_t(AEntry.StartTimeUnix), true);
  }
  // GetFileVersion returns a value for any non-empty path, even after a failed lookup, so these
  // texts may be empty.
  if (const std::optional<TFileVersionInfo> version = GetFileVersion(AEntry.Path, CacheKey(AEntry))) {
    const platform::TVersionData texts =
        FilteredVersionTexts({version->CompanyName, version->FileDescription, version->FileVersion});
    data.Version = texts.Version;
    data.Company = texts.Company;
    data.Name = texts.Description;
  }
  return data;
}

platform::TVersionData TBeholder::FilteredVersionTexts(const platform::TVersionData& AData) {
  return {TUtils::FilterString(AData.Company), TUtils::FilterString(AData.Description),
          TUtils::FilterString(AData.Version)};
}

// Unlike GetFileVersion, this reads without the cache and swallows the error.
platform::TVersionData TBeholder::FilteredVersionData(platform::IVersionInfo& AVersionInfo, const std::string& APath) {
  const std::string path = Trim(APath);
  if (path.empty()) return {};
  try {
    return FilteredVersionTexts(AVersionInfo.Lookup(path));
  } catch (const std::exception& e) {
    TLogger::Fine(fmt::format("No version data for {}: {}", path, e.what()));
    return {};
  }
}

std::vector<TProcessInfo> TBeholder::GetProcessList() {
  std::vector<platform::TProcessEntry> entries;
  try {
    entries = FContext.Processes->List();
  } catch (const std::exception& e) {
    TLogger::Fine(std::string("The processes cannot be enumerated: ") + e.what());
    return {};
  }
  if (TLogger::IsEnabled(logFinest)) TLogger::Finest(fmt::format("Expected {} processes", entries.size()));

  std::vector<TProcessInfo> result;
  result.reserve(entries.size());
  std::unordered_map<TLiveKey, TLiveData, TLiveKeyHash> live;
  live.reserve(entries.size());
  // The lock is taken after List, so the enumeration runs outside it. It is held while new
  // processes are examined, so concurrent callers wait on each other.
  std::lock_guard lock(FLiveLock);
  for (platform::TProcessEntry& entry : entries) {
    if (entry.Pid <= 0) continue;
    // The path is normalized before it goes into the key, so the same process matches its entry in
    // FLive from one census to the next.
    entry.Path = NormalizeProcessPath(entry.Path, {});
    TLiveKey key{{static_cast<std::uint32_t>(entry.Pid), entry.StartTime, entry.ExeDevice, entry.ExeInode}, entry.Path};
    auto known = FLive.find(key);
    // A fresh result is a temporary whose life the const reference extends; either way it is
    // copied into the new map.
    const TLiveData& data = known != FLive.end() ? known->second : Examine(entry);
    // If one pid appears twice with the same key, the first entry is kept, and both entries take
    // their data from it.
    const auto kept = live.emplace(std::move(key), data).first;

    TProcessInfo& info = result.emplace_back();
    info.FPId = static_cast<std::uint32_t>(entry.Pid);
    info.FProcessPath = std::move(entry.Path);
    info.FStartTime = kept->second.StartTime;
    info.FSessionId = entry.SessionId;
    info.FStartKey = entry.StartTime;
    info.FUid = entry.Uid;
    info.FUser = std::move(entry.User);
    info.FExeDevice = entry.ExeDevice;
    info.FExeInode = entry.ExeInode;
    info.FCompanyName = kept->second.Company;
    info.FName = kept->second.Name;
    info.FVersion = kept->second.Version;
  }
  // Replacing the map drops every process that has ended, so FLive never holds more than the last
  // census.
  FLive = std::move(live);
  return result;
}

std::optional<TFileVersionInfo> TBeholder::GetFileVersion(std::string_view APath, const std::string& AKey) {
  // A hit returns before trimming, so the key alone decides; a different path under an equal key
  // would get the cached data.
  if (std::optional<TFileVersionInfo> cached = FVersionCache.GetData(AKey)) return cached;
  const std::string path = Trim(APath);
  if (path.empty()) return std::nullopt;
  TFileVersionInfo info;
  try {
    const platform::TVersionData data = FContext.VersionInfo->Lookup(path);
    info.CompanyName = data.Company;
    info.FileDescription = data.Description;
    info.FileVersion = data.Version;
  } catch (const std::exception& e) {
    // Unreadable version data is no version data; the census goes on.
    TLogger::Fine(fmt::format("No version data for {}: {}", path, e.what()));
  }
  if (TLogger::IsEnabled(logFiner)) {
    TLogger::Finer(fmt::format("The version was taken for {} - {}", path, info.ToString()));
  }
  // An empty result after a failed lookup is cached too, so the same key is not looked up again
  // until the cache evicts it.
  FVersionCache.Add(AKey, info);
  return info;
}

std::string TBeholder::GetInteractiveUsername() {
  std::string user;
  for (const platform::TSessionInfo& session : TerminalServices().EnumerateSessions()) {
    if (session.State != platform::TSessionConnectState::Active || session.Remote) continue;
    if (session.User.empty() || !session.Interactive) continue;
    // The last active one, as the active console session is chosen elsewhere.
    user = session.Domain.empty() ? session.User : session.Domain + "\\" + session.User;
  }
  return user;
}

bool TBeholder::IsUserProcess(const TProcessInfo& AProcess) const {
  // Session 0 and uid 0 are never stopped.
  if (AProcess.FSessionId == 0 || AProcess.FUid == 0) return false;
  if (static_cast<int>(AProcess.FPId) == FOwnPid) return false;
  // Without a path nobody can tell whose program it is.
  if (AProcess.FProcessPath.empty()) return false;
  return !AProcess.FProcessPath.starts_with(FContext.ProgramFolder);
}

bool TBeholder::ProcessTerminate(const TProcessInfo& AProcess) {
  if (!IsUserProcess(AProcess)) {
    TLogger::Fine(fmt::format("Process {} is not a user's process and is not stopped", AProcess.FPId));
    return false;
  }
  try {
    // The start key goes with the pid so that a process that reused the pid is not killed; the
    // wait can be as long as KillWaitMs (30000 ms by default).
    const bool ended =
        FContext.Processes->Kill(static_cast<int>(AProcess.FPId), AProcess.FStartKey, FContext.KillWaitMs);
    if (ended) {
      TLogger::Finer(fmt::format("Process {} has been terminated", AProcess.FPId));
    } else {
      TLogger::Fine(fmt::format("Process {} could not be terminated", AProcess.FPId));
    }
    return ended;
  } catch (const std::exception& e) {
    TLogger::Fine(fmt::format("Process {} could not be terminated: {}", AProcess.FPId, e.what()));
    return false;
  }
}

bool TBeholder::ProcessTerminate(std::uint32_t APid) {
  std::vector<platform::TProcessEntry> entries;
  try {
    entries = FContext.Processes->List();
  } catch (const std::exception& e) {
    TLogger::Fine(std::string("The processes cannot be enumerated: ") + e.what());
    return false;
  }
  const auto found = std::find_if(entries.begin(), entries.end(),
                                  [APid](const platform::TProcessEntry& e) { return e.Pid == static_cast<int>(APid); });
  if (found == entries.end()) return false;
  // Only the fields IsUserProcess and Kill read are filled; the version texts stay empty.
  TProcessInfo info;
  info.FPId = APid;
  info.FStartKey = found->StartTime;
  info.FSessionId = found->SessionId;
  info.FUid = found->Uid;
  info.FProcessPath = found->Path;
  info.FExeDevice = found->ExeDevice;
  info.FExeInode = found->ExeInode;
  return ProcessTerminate(info);
}

void TBeholder::printProcesses(std::vector<TProcessInfo>& AProcesses) {
  // The sort happens at every log level, so callers always get the list back sorted by pid.
  std::sort(AProcesses.begin(), AProcesses.end(),
            [](const TProcessInfo& a, const TProcessInfo& b) { return a.FPId < b.FPId; });
  if (!TLogger::IsEnabled(logFinest)) return;
  TLogger::Finest(fmt::format("Total processes: {}", AProcesses.size()));
  TLogger::Finest("Enumerating all running processes:");
  std::string text;
  for (const TProcessInfo& process : AProcesses) text += process.ToString() + "\n\r";
  TLogger::Finest(text);
}

void TBeholder::printVersionCache() const {
  if (!TLogger::IsEnabled(logFinest)) return;
  TLogger::Finest("Version cache:");
  TLogger::Finest(FVersionCache.ToString());
}

}  // namespace kestrum

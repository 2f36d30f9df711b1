#pragma once
// The census of the station's processes with the version data of their
// executables, the desktop's owner, and stopping a process.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/processes.h"
#include "platform/sessions.h"
#include "platform/version_info.h"
#include "service/appcontrol/process_info.h"
#include "service/appcontrol/string_hash_table.h"

namespace kestrum {

struct TBeholderContext {
  // The platform's census and version data (nullptr: the process-wide platform's);
  // both must outlive the object.
  platform::IProcesses* Processes = nullptr;
  platform::IVersionInfo* VersionInfo = nullptr;
  // Whose desktop it is; nullptr: the process-wide platform's.
  platform::ITerminalServices* TerminalServices = nullptr;
  // This product's program folder (with a trailing "/"); empty: the running executable's.
  std::string ProgramFolder;
  // How long a kill waits for the process to end.
  int KillWaitMs = 30000;
  std::size_t VersionCacheSize = 300;
};

class TBeholder {
 public:
  // Raises platform::PlatformError when the platform has no census or version data.
  explicit TBeholder(TBeholderContext AContext = {});
  TBeholder(const TBeholder&) = delete;
  TBeholder& operator=(const TBeholder&) = delete;

  // Every process of the station, in the system's order; empty when the system
  // cannot be enumerated. Safe from any thread.
  std::vector<TProcessInfo> GetProcessList();
  // The version data of an executable: cached under AKey, read on a miss; nullopt
  // for an empty path.
  std::optional<TFileVersionInfo> GetFileVersion(std::string_view APath, const std::string& AKey);
  std::size_t GetVersionCacheSize() const { return FVersionCache.GetSize(); }
  // Version texts as the census gives them to the templates (filtered).
  static platform::TVersionData FilteredVersionTexts(const platform::TVersionData& AData);
  // A file's version data read now, without the cache, filtered; none when it cannot be read.
  static platform::TVersionData FilteredVersionData(platform::IVersionInfo& AVersionInfo, const std::string& APath);

  // "DOMAIN\user" of the active local desktop (a greeter does not count); empty
  // when nobody is logged on there. Raises platform::PlatformError when the
  // sessions cannot be listed.
  std::string GetInteractiveUsername();

  // True only for a process of a user's session that belongs neither to root nor
  // to this product (its executable in the program folder, or this very process):
  // the only processes the station ever stops.
  bool IsUserProcess(const TProcessInfo& AProcess) const;
  // Stops the process if it is still the one of the census (pid and start) and a
  // user's process; waits for it to end. True when it has ended within the wait.
  // Never call it while holding a lock others wait on: the wait can be long.
  bool ProcessTerminate(const TProcessInfo& AProcess);
  // The same for a pid alone (a server command): the start is taken from a fresh census.
  bool ProcessTerminate(std::uint32_t APid);
  // The platform's word of program starts (IProcesses::WatchStarts).
  bool WatchStarts(std::function<void()> AOnStart) { return FContext.Processes->WatchStarts(std::move(AOnStart)); }

  // Diagnostic dumps at level Finest; printProcesses sorts the census by pid.
  static void printProcesses(std::vector<TProcessInfo>& AProcesses);
  void printVersionCache() const;

  const std::string& ProgramFolder() const { return FContext.ProgramFolder; }

 private:
  // A process of the last census as this census found it: what was taken for it
  // then holds as long as it runs the same image.
  struct TLiveKey {
    TProcessKey Process;
    std::string Path;
    bool operator==(const TLiveKey&) const = default;
  };
  struct TLiveKeyHash {
    std::size_t operator()(const TLiveKey& AKey) const;
  };
  struct TLiveData {
    TDateTime StartTime = 0;
    std::string Company;
    std::string Name;
    std::string Version;
  };

  static std::string CacheKey(const platform::TProcessEntry& AEntry);
  TLiveData Examine(const platform::TProcessEntry& AEntry);
  platform::ITerminalServices& TerminalServices() const;

  TBeholderContext FContext;
  int FOwnPid = 0;
  TStringHashTable FVersionCache;
  // The processes of the last census only, so it never outgrows the station; the
  // version cache alone would be read through on a station with more processes
  // than it has places.
  std::mutex FLiveLock;
  std::unordered_map<TLiveKey, TLiveData, TLiveKeyHash> FLive;
};

}  // namespace kestrum

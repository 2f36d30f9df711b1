#pragma once
// One process of the census: who it is (pid and start), where it runs (session
// and owner), its executable and that executable's version data.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/date_time.h"

namespace kestrum {

// A process and the program it runs: pids are reused, a pid together with its
// start never is; a process that runs another program (exec) keeps both, so the
// executable file (device and inode; 0 where the system cannot tell) belongs to
// the key too. Whatever was decided about a process holds for this key only.
struct TProcessKey {
  std::uint32_t Pid = 0;
  std::uint64_t Start = 0;
  std::uint64_t ExeDevice = 0;
  std::uint64_t ExeInode = 0;

  friend auto operator<=>(const TProcessKey&, const TProcessKey&) = default;
};

// Version data of an executable, as the cache keeps it.
struct TFileVersionInfo {
  std::string FileType;
  std::string CompanyName;
  std::string FileDescription;
  std::string FileVersion;

  // "type|description|version|company".
  std::string ToString() const;
  friend bool operator==(const TFileVersionInfo&, const TFileVersionInfo&) = default;
};

class TProcessInfo {
 public:
  std::string FCompanyName;
  std::string FName;  // the file description
  std::uint32_t FPId = 0;
  std::string FProcessPath;
  TDateTime FStartTime = 0;  // local time; 0 when unknown
  std::string FVersion;
  std::uint32_t FSessionId = 0;  // 0: outside every user session
  // The kernel's start time: with the pid, the key under which kills and the
  // monitor recognise the process.
  std::uint64_t FStartKey = 0;
  std::uint32_t FUid = 0;  // the owner (0, root, also when unknown)
  std::string FUser;
  // The executable file the process runs (0 when unknown): with the pid and the
  // start, which program it is.
  std::uint64_t FExeDevice = 0;
  std::uint64_t FExeInode = 0;

  // Same id, start, executable, path and version texts; session and owner are not copied.
  TProcessInfo Clone() const;
  // The file name without its last extension ("my.tool" for ".../my.tool.exe");
  // a name without one is kept whole (executables here rarely carry one).
  std::string GetShortName() const;
  // The description when there is one, else the short name.
  std::string GetBeautifulName() const;
  // "%6d %2d path name company version start".
  std::string ToString() const;
  TProcessKey Key() const { return {FPId, FStartKey, FExeDevice, FExeInode}; }
};

// An image path as the system's native query may give it: "\??\" is dropped and
// a leading "\SystemRoot\" becomes AWindowsFolder. Paths of this system ("/...")
// never carry either prefix and pass unchanged.
std::string NormalizeProcessPath(std::string_view APath, std::string_view AWindowsFolder);

}  // namespace kestrum

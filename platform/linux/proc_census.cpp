/*
 * Builds the process list behind TProcCensus and the session lookups it uses. List, under FLock,
 * drains the process events first. It then either rereads only the pids the events named, in
 * ReadChanged, or walks every pid folder of /proc, in ReadAll. FKnown keeps what Examine read of
 * each live process. Examine reads the executable, path, real uid and session, then rereads the
 * stat line and executable identity and drops the result if they changed. CensusSessionOf picks
 * each entry's session, with a user's display session asked once per List call.
 */
#include "platform/linux/proc_census.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>

#include "platform/linux/proc_stat.h"

namespace kestrum::platform {

namespace {

std::optional<pid_t> PidOf(const char* name) {
  // Only digit strings without a leading zero are pids, so "self", "1a" and "01" are rejected. The
  // check before each multiply caps the value at nine digits: 99,999,999 * 10 + 9 = 999,999,999
  // still fits in int.
  if (name[0] < '1' || name[0] > '9') return std::nullopt;
  long value = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || value > 99'999'999) return std::nullopt;
    value = value * 10 + (*c - '0');
  }
  return static_cast<pid_t>(value);
}

// The text an sd-login query hands over (nullopt for none or an empty one),
// freed here. The query runs in a statement of its own: only once it has
// returned does the out-parameter hold the text.
template <typename Query>
std::optional<std::string> AskSdLogin(Query query) {
  char* raw = nullptr;
  const int result = query(&raw);
  const std::unique_ptr<char, decltype(&std::free)> text(raw, &std::free);
  if (result < 0 || text == nullptr || *text == '\0') return std::nullopt;
  return std::string(text.get());
}

std::string LookUpUserName(uid_t uid) {
  // When sysconf gives no size, 4096 bytes are used. On ERANGE the buffer doubles until it reaches
  // 1 MiB. Any other failure, or no entry, gives an empty name.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int result = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (result == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return result == 0 && found != nullptr && found->pw_name != nullptr ? std::string(found->pw_name) : std::string();
  }
}

struct TProcFolder {
  // The walk lists pids through its own directory stream. Each pid's files are read through the
  // descriptor List opened.
  TProcFolder() : Folder(::opendir("/proc")) {}
  ~TProcFolder() {
    if (Folder != nullptr) ::closedir(Folder);
  }
  TProcFolder(const TProcFolder&) = delete;
  TProcFolder& operator=(const TProcFolder&) = delete;
  int Fd() const { return Folder != nullptr ? ::dirfd(Folder) : -1; }
  DIR* Folder;
};

}  // namespace

TCensusSessions LogindCensusSessions(std::shared_ptr<TSessionIdMap> sessionIds) {
  TCensusSessions sessions;
  // Both lambdas hold the shared map, so it lives as long as they do.
  sessions.OfProcess = [sessionIds](pid_t pid) -> std::optional<std::uint32_t> {
    const auto logindId = AskSdLogin([pid](char** id) { return sd_pid_get_session(pid, id); });
    if (!logindId) return std::nullopt;
    return sessionIds->ToNumber(*logindId);
  };
  sessions.DisplayOf = [sessionIds](uid_t uid) -> std::optional<std::uint32_t> {
    const auto logindId = AskSdLogin([uid](char** id) { return sd_uid_get_display(uid, id); });
    if (!logindId) return std::nullopt;
    return sessionIds->ToNumber(*logindId);
  };
  return sessions;
}

std::uint32_t CensusSessionOf(std::optional<std::uint32_t> AOwnSession, uid_t AUid,
                              const std::function<std::optional<std::uint32_t>(uid_t uid)>& ADisplayOf) {
  if (AOwnSession) return *AOwnSession;
  // A root process outside every session is the system's (0) without asking for a display.
  if (AUid == 0) return 0;
  return ADisplayOf(AUid).value_or(0);
}

TCensusSessions NoCensusSessions() {
  TCensusSessions sessions;
  sessions.OfProcess = [](pid_t) { return std::optional<std::uint32_t>(); };
  sessions.DisplayOf = [](uid_t) { return std::optional<std::uint32_t>(); };
  return sessions;
}

TProcCensus::TProcCensus(TCensusSessions sessions, bool AUseEvents) : FSessions(std::move(sessions)) {
  if (AUseEvents) {
    FEvents = std::make_unique<TProcEvents>();
    // When the events are not available, FEvents stays empty and every round reads all of /proc.
    if (!FEvents->Available()) FEvents.reset();
  }
}

TProcCensus::~TProcCensus() = default;

bool TProcCensus::WatchStarts(std::function<void()> AOnStart) {
  return FEvents && FEvents->WatchStarts(std::move(AOnStart));
}

const std::string& TProcCensus::UserName(uid_t uid) {
  auto found = FUserNames.find(uid);
  // Each uid is looked up once and kept for the census's lifetime; a failed lookup keeps an empty
  // name.
  if (found == FUserNames.end()) found = FUserNames.emplace(uid, LookUpUserName(uid)).first;
  return found->second;
}

std::optional<TProcCensus::TKnown> TProcCensus::Examine(int procFolder, pid_t pid, const proc::TProcStat& stat) {
  TKnown known;
  known.StartTime = stat.StartTime;
  known.Name = stat.Name;
  known.Exe = proc::ReadExecutableId(procFolder, pid);
  known.Path = proc::ReadExecutablePath(procFolder, pid);
  // A process whose real uid cannot be read is left out.
  const auto uid = proc::ReadRealUid(procFolder, pid);
  if (!uid) return std::nullopt;
  known.Uid = *uid;
  known.OwnSession = FSessions.OfProcess(pid);
  // What was read belongs to this process only if the pid was not reused and
  // the program not replaced meanwhile; a process that ran another program
  // while it was read is read in the next round (its exec is news then).
  const auto again = proc::ReadStat(procFolder, pid);
  if (!again || again->StartTime != stat.StartTime || again->Name != stat.Name || again->State == 'Z' ||
      proc::ReadExecutableId(procFolder, pid) != known.Exe) {
    return std::nullopt;
  }
  // Looked up only after the recheck, so a dropped result costs no lookup.
  known.User = UserName(known.Uid);
  return known;
}

void TProcCensus::ReadAll(int procFolder) {
  TProcFolder proc;
  std::map<pid_t, TKnown> seen;
  // If /proc cannot be listed, the census becomes empty rather than keeping old entries.
  if (proc.Folder == nullptr) {
    FKnown = std::move(seen);
    return;
  }
  while (const dirent* item = ::readdir(proc.Folder)) {
    const auto pid = PidOf(item->d_name);
    if (!pid) continue;
    const auto stat = proc::ReadStat(procFolder, *pid);
    // Zombie (Z) and dead (X) processes are skipped.
    if (!stat || stat->State == 'Z' || stat->State == 'X') continue;
    // Without the events only the executable tells that a process ran another
    // program of the same name.
    if (auto old = FKnown.find(*pid); old != FKnown.end() && old->second.StartTime == stat->StartTime &&
                                      old->second.Name == stat->Name &&
                                      old->second.Exe == proc::ReadExecutableId(procFolder, *pid)) {
      // FKnown is replaced whole at the end, so moved-from entries are never read again. Pids no
      // longer in /proc drop out this way.
      seen.emplace(*pid, std::move(old->second));
    } else if (auto known = Examine(procFolder, *pid, *stat)) {
      seen.emplace(*pid, std::move(*known));
    }
  }
  FKnown = std::move(seen);
}

void TProcCensus::ReadChanged(int procFolder, const std::unordered_set<pid_t>& AChanged,
                              const std::unordered_set<pid_t>& AReread) {
  for (const pid_t pid : AChanged) {
    const auto stat = proc::ReadStat(procFolder, pid);
    if (!stat || stat->State == 'Z' || stat->State == 'X') {
      FKnown.erase(pid);
      continue;
    }
    const auto old = FKnown.find(pid);
    // A pid with the same start time and name is kept as read, unless an exec or uid change put it
    // in AReread. A different start time means the pid now names another process.
    if (old != FKnown.end() && old->second.StartTime == stat->StartTime && old->second.Name == stat->Name &&
        !AReread.contains(pid)) {
      continue;
    }
    if (auto known = Examine(procFolder, pid, *stat)) {
      FKnown.insert_or_assign(pid, std::move(*known));
    } else {
      FKnown.erase(pid);
    }
  }
}

std::vector<TProcessEntry> TProcCensus::List() {
  std::vector<TProcessEntry> entries;
  std::lock_guard lock(FLock);
  // FLock covers the whole round, so two callers never change FKnown at once.
  const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd < 0) return entries;

  std::unordered_set<pid_t> changed;
  std::unordered_set<pid_t> reread;
  // The events are taken before /proc is read: whatever changes meanwhile is
  // read again in the next round.
  const bool complete = FEvents && FEvents->Drain(changed, reread) == TProcEvents::TDrain::Complete;
  // The first call always takes ReadAll, since FPrimed starts false. Later rounds go incremental
  // only after a drain that lost nothing. After a lost drain, everything is read again, and
  // FPrimed is set only if the events are still available.
  if (FPrimed && complete) {
    ReadChanged(procFd, changed, reread);
  } else {
    ReadAll(procFd);
    FPrimed = FEvents && FEvents->Available();
  }
  ::close(procFd);

  entries.reserve(FKnown.size());
  // Keeps a user's display answer for this round, so logind is asked once per user.
  std::map<uid_t, std::optional<std::uint32_t>> displays;  // this round's display session per user
  for (const auto& [pid, known] : FKnown) {
    TProcessEntry entry;
    entry.Pid = pid;
    entry.StartTime = known.StartTime;
    entry.StartTimeUnix = proc::StartTimeToUnix(known.StartTime);
    entry.Uid = known.Uid;
    entry.User = known.User;
    entry.Path = known.Path;
    if (known.Exe) {
      entry.ExeDevice = known.Exe->Device;
      entry.ExeInode = known.Exe->Inode;
    }
    entry.SessionId = CensusSessionOf(known.OwnSession, known.Uid, [&](uid_t uid) {
      auto display = displays.find(uid);
      if (display == displays.end()) display = displays.emplace(uid, FSessions.DisplayOf(uid)).first;
      return display->second;
    });
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace kestrum::platform

#pragma once
// The lock statuses last decided, kept on disk so that a service started again
// (after a crash, a kill or a reboot) shows the lock it had before its first
// exchange with the lab server: the station's own screen, and each session of a
// multi-session station by its id and user. The file is the service's alone and
// is replaced whole at each change of what it holds.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/locked_status.h"

namespace kestrum {

class TLockerKeptStatus {
 public:
  // ALive answers whether a session still has its entry: sessions that ended are
  // not written again. Without it every session kept is written.
  explicit TLockerKeptStatus(std::string AFileName, std::function<bool(std::uint32_t SessionId)> ALive = {});

  // Reads the file of an earlier run. A missing file keeps nothing; a line that
  // does not read is logged and skipped. Its sessions can be taken until EndTaking.
  void Load();
  // The station's status read by Load, if any.
  std::optional<TLockedStatus> Station() const;
  // The status the earlier run kept for that session, when its user is the same:
  // only once, and only until EndTaking.
  std::optional<TLockedStatus> TakeSession(std::uint32_t SessionId, const std::string& User);
  // The sessions of the earlier run not taken by now are gone (ended, or the
  // machine was started again): they are forgotten.
  void EndTaking();

  // A status stored by a locker; written when it changes what the file holds.
  // Errors are logged: keeping the status must not stop it being applied.
  void KeepStation(TLockedStatus Value);
  void KeepSession(std::uint32_t SessionId, const std::string& User, TLockedStatus Value);

  // The file's text for these statuses, and the reverse (nothing for a line
  // that does not read; AError then says why).
  struct TSession {
    std::string User;
    TLockedStatus Value = lsUnlocked;
    bool operator==(const TSession&) const = default;
  };
  struct TContent {
    std::optional<TLockedStatus> Station;
    std::map<std::uint32_t, TSession> Sessions;
  };
  static std::string Serialise(const TContent& AContent);
  static TContent Parse(const std::string& AText, std::string& AError);

 private:
  void Save();  // with FLock held

  const std::string FFileName;
  const std::function<bool(std::uint32_t)> FLive;
  mutable std::mutex FLock;
  TContent FLoaded;
  bool FTaking = false;
  TContent FKept;
  std::string FWritten;
};

}  // namespace kestrum

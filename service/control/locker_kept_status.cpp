/*
 * Keeps lock statuses in a line-based text file made of "station <status>" and "session <id>
 * <status> <user>" lines. Load reads an earlier run's file into FLoaded, which sessions can still
 * claim, and FKept, which will be written. It also opens the taking phase. TakeSession hands each
 * loaded session over at most once, and EndTaking drops whatever was not claimed. KeepStation and
 * KeepSession update FKept and save at once. Save rewrites the file atomically only when its text
 * differs from what was last written. All state is guarded by FLock.
 */
#include "service/control/locker_kept_status.h"

#include <charconv>
#include <sstream>
#include <utility>

#include "common/logger.h"
#include "platform/files.h"

namespace kestrum {

namespace {

// Far more than a terminal server's sessions take.
constexpr std::size_t kMaxFileSize = 1 << 20;

// Exact comparison: "locked " with a trailing space, or any unknown word, gives nullopt.
std::optional<TLockedStatus> StatusOfText(std::string_view AText) {
  for (const TLockedStatus value : {lsUnlocked, lsHalflocked, lsLocked}) {
    if (LockedStatusToText(value) == AText) return value;
  }
  return std::nullopt;
}

// The next word of the line (up to a space) and the rest after that space.
std::string_view NextWord(std::string_view& ALine) {
  // With no space the whole line is the word and ALine becomes empty. For example, "12 locked bob
  // smith" yields "12" and leaves "locked bob smith".
  const auto space = ALine.find(' ');
  const std::string_view word = ALine.substr(0, space);
  ALine = space == std::string_view::npos ? std::string_view() : ALine.substr(space + 1);
  return word;
}

}  // namespace

TLockerKeptStatus::TLockerKeptStatus(std::string AFileName, std::function<bool(std::uint32_t SessionId)> ALive)
    : FFileName(std::move(AFileName)), FLive(std::move(ALive)) {}

std::string TLockerKeptStatus::Serialise(const TContent& AContent) {
  std::string text;
  if (AContent.Station) text += "station " + LockedStatusToText(*AContent.Station) + "\n";
  for (const auto& [id, session] : AContent.Sessions) {
    // The user goes last because Parse takes the whole rest of the line as the user, so a name
    // with spaces reads back intact.
    text += "session " + std::to_string(id) + " " + LockedStatusToText(session.Value) + " " + session.User + "\n";
  }
  return text;
}

TLockerKeptStatus::TContent TLockerKeptStatus::Parse(const std::string& AText, std::string& AError) {
  TContent content;
  std::istringstream lines(AText);
  int number = 0;
  // Empty lines are counted too, so the line number in an error matches the file.
  for (std::string text; std::getline(lines, text);) {
    ++number;
    if (text.empty()) continue;
    std::string_view line(text);
    const std::string_view kind = NextWord(line);
    // Only the first problem is reported; later bad lines are still skipped.
    const auto bad = [&](const std::string& AWhy) {
      if (AError.empty()) AError = "line " + std::to_string(number) + ": " + AWhy;
    };
    if (kind == "station") {
      const auto value = StatusOfText(line);
      if (!value) {
        bad("unknown status");
        continue;
      }
      content.Station = value;
    } else if (kind == "session") {
      const std::string_view idText = NextWord(line);
      std::uint32_t id = 0;
      // The whole token must be an unsigned decimal: "12a", "-1", an empty token or a value above
      // the uint32 range is rejected.
      const auto [end, error] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
      if (idText.empty() || error != std::errc() || end != idText.data() + idText.size()) {
        bad("the session id is not a number");
        continue;
      }
      const auto value = StatusOfText(NextWord(line));
      if (!value) {
        bad("unknown status");
        continue;
      }
      if (line.empty()) {
        bad("no user");
        continue;
      }
      // A repeated id keeps the last line's entry.
      content.Sessions[id] = TSession{std::string(line), *value};
    } else {
      bad("unknown kind");
    }
  }
  return content;
}

void TLockerKeptStatus::Load() {
  std::string error;
  // The file is read before FLock is taken, so no lock is held during the I/O.
  const std::optional<std::string> text = platform::ReadRegularFile(FFileName, kMaxFileSize, error);
  std::lock_guard lock(FLock);
  // Taking opens even without a file, so Save does not prune sessions before EndTaking.
  FTaking = true;
  if (!text) {
    TLogger::Fine("No lock status kept - " + error);
    return;
  }
  // A damaged file still yields the lines that did read.
  FLoaded = Parse(*text, error);
  if (!error.empty()) TLogger::Warning("The kept lock status is damaged, " + error);
  FKept = FLoaded;
  // The raw text is recorded as written, so saving unchanged content costs nothing. A file with
  // bad lines is rewritten at the first save, because its serialised form differs.
  FWritten = *text;
}

std::optional<TLockedStatus> TLockerKeptStatus::Station() const {
  std::lock_guard lock(FLock);
  return FLoaded.Station;
}

std::optional<TLockedStatus> TLockerKeptStatus::TakeSession(std::uint32_t SessionId, const std::string& User) {
  std::lock_guard lock(FLock);
  if (!FTaking) return std::nullopt;
  const auto found = FLoaded.Sessions.find(SessionId);
  if (found == FLoaded.Sessions.end()) return std::nullopt;
  const TSession session = found->second;
  // The entry is removed whether or not the user matches, so no session can take it twice.
  FLoaded.Sessions.erase(found);
  if (session.User == User) return session.Value;
  // Another user's session under a reused id: what was kept is not its.
  if (const auto kept = FKept.Sessions.find(SessionId); kept != FKept.Sessions.end() && kept->second == session) {
    FKept.Sessions.erase(kept);
  }
  return std::nullopt;
}

void TLockerKeptStatus::EndTaking() {
  std::lock_guard lock(FLock);
  FTaking = false;
  for (const auto& [id, session] : FLoaded.Sessions) {
    // Kept again by its own locker when it did come back.
    if (const auto kept = FKept.Sessions.find(id); kept != FKept.Sessions.end() && kept->second == session) {
      FKept.Sessions.erase(kept);
    }
  }
  FLoaded.Sessions.clear();
  // Saving here also prunes ended sessions, since taking is now closed.
  Save();
}

void TLockerKeptStatus::KeepStation(TLockedStatus Value) {
  std::lock_guard lock(FLock);
  FKept.Station = Value;
  Save();
}

void TLockerKeptStatus::KeepSession(std::uint32_t SessionId, const std::string& User, TLockedStatus Value) {
  std::lock_guard lock(FLock);
  FKept.Sessions[SessionId] = TSession{User, Value};
  Save();
}

void TLockerKeptStatus::Save() {
  // While the sessions come back they have no entries yet: what was kept for
  // them stays written, in case this run ends before they are taken.
  if (FLive && !FTaking) std::erase_if(FKept.Sessions, [&](const auto& AKept) { return !FLive(AKept.first); });
  const std::string text = Serialise(FKept);
  // A status applied again at each exchange costs no write.
  if (text == FWritten) return;
  try {
    platform::ReplaceFileAtomically(FFileName, text, ".lock-status-");
    // FWritten changes only on success, so after a failed write the next save tries again.
    FWritten = text;
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("Can not keep the lock status - ") + e.what());
  }
}

}  // namespace kestrum

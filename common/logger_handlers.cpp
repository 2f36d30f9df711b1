#include "common/logger_handlers.h"

#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "platform/platform.h"

namespace kestrum {

namespace fs = std::filesystem;

namespace {

constexpr fs::perms kLogFilePerms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;

// Creates an empty log file with mode 0640. Logs show station data, and a file made
// in the log folder and narrowed afterwards could be opened by anyone in between
// and read for ever through that handle. So the file is made inside a fresh folder
// only its owner can enter, narrowed there, and then moved to its name.
bool CreatePrivateFile(const fs::path& path) {
  std::random_device random;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::error_code ec;
    const fs::path staging =
        path.parent_path() / fmt::format(".{}.{:08x}", path.filename().string(), random());
    if (!fs::create_directory(staging, ec)) {
      if (ec) return false;
      continue;  // taken; draw another name
    }
    fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace, ec);
    const fs::path staged = staging / path.filename();
    bool ok = !ec;
    if (ok) {
      std::ofstream created(staged, std::ios::binary);
      ok = created.is_open();
    }
    if (ok) {
      fs::permissions(staged, kLogFilePerms, fs::perm_options::replace, ec);
      ok = !ec;
    }
    if (ok) {
      fs::rename(staged, path, ec);
      ok = !ec;
    }
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return ok;
  }
  return false;
}

}  // namespace

namespace {

int EffectiveLimit(int AMegabytes) {
  return AMegabytes > 0 ? AMegabytes : TFileLoggerHandler::kDefaultMaxFileLogSize;
}

}  // namespace

TFileLoggerHandler::TFileLoggerHandler(int ALevel, int MaxFileLogSize, std::string AFileName,
                                       TLogSpaceGate::TFreeShare AFreeShare, TLogSpaceGate::TClock AClock)
    : TLoggerHandler(ALevel),
      _maxFileLogSize(EffectiveLimit(MaxFileLogSize)),
      _fileName(std::move(AFileName)),
      FSpace(AFreeShare ? std::move(AFreeShare) : TLogSpaceGate::DiskOf(_fileName), std::move(AClock)) {}

void TFileLoggerHandler::SetMaxFileLogSize(int AMegabytes) { _maxFileLogSize.store(EffectiveLimit(AMegabytes)); }

std::uintmax_t TFileLoggerHandler::LimitBytes() const {
  return static_cast<std::uintmax_t>(_maxFileLogSize.load()) * 1024 * 1024;
}

TFileLoggerHandler::~TFileLoggerHandler() {
  TLogger::UnregisterHandler(this);
  std::lock_guard lock(FFileLock);
  FActive.store(false);
  FFile.close();
}

std::string TFileLoggerHandler::BackupFileName() const {
  return fs::path(_fileName).replace_extension(".bak").string();
}

bool TFileLoggerHandler::OpenFile() {
  const fs::path path(_fileName);
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);

  // Whole megabytes, rounded down; 0 for a missing file.
  const bool exists = fs::is_regular_file(path, ec);
  std::int64_t megabytes = 0;
  if (exists) {
    const std::uintmax_t bytes = fs::file_size(path, ec);
    if (!ec) megabytes = static_cast<std::int64_t>(bytes / 1024 / 1024);
  }
  // A missing file has nothing to rotate; deleting the ".bak" then would only lose
  // the previous log.
  // When the move fails the old file is appended to rather than lost.
  if (exists && megabytes >= _maxFileLogSize.load()) MoveToBackup();

  if (!fs::exists(path, ec)) {
    if (!CreatePrivateFile(path)) return false;
  } else {
    // A file left by an older version may be readable by anyone.
    fs::permissions(path, fs::perms::others_all, fs::perm_options::remove, ec);
  }
  OpenForAppend();
  return FFile.is_open();
}

bool TFileLoggerHandler::MoveToBackup() {
  std::error_code ec;
  fs::remove(BackupFileName(), ec);
  fs::rename(_fileName, BackupFileName(), ec);
  return !ec;
}

void TFileLoggerHandler::OpenForAppend() {
  FFile.open(_fileName, std::ios::binary | std::ios::app);
  std::error_code ec;
  FWritten = fs::file_size(_fileName, ec);
  if (ec) FWritten = 0;
}

void TFileLoggerHandler::Rotate() {
  FFile.close();
  // A file that could not be moved is appended to rather than lost.
  if (MoveToBackup() && !CreatePrivateFile(_fileName)) return;
  OpenForAppend();
}

void TFileLoggerHandler::SetActive(bool Value) {
  std::lock_guard lock(FFileLock);
  if (Value == FActive.load()) return;
  if (Value) {
    try {
      if (OpenFile()) {
        FActive.store(true);
      } else {
        FFile.close();
      }
    } catch (...) {
      FFile.close();
    }
  } else {
    FActive.store(false);
    FFile.close();
  }
}

void TFileLoggerHandler::Notify(const std::string& AMessage) {
  std::lock_guard lock(FFileLock);
  if (!FFile.is_open()) return;
  switch (FSpace.Look()) {
    case TLogSpaceGate::TChange::Stopped:
      ReportToEventLog(fmt::format("The log file {} stops: its disk has less than {:.0f} % free. It goes on above "
                                   "{:.0f} %",
                                   _fileName, TLogSpaceGate::kStopBelow * 100, TLogSpaceGate::kResumeAbove * 100));
      break;
    case TLogSpaceGate::TChange::Resumed:
      ReportToEventLog(fmt::format("The log file {} goes on: its disk has more than {:.0f} % free", _fileName,
                                   TLogSpaceGate::kResumeAbove * 100));
      break;
    case TLogSpaceGate::TChange::None:
      break;
  }
  if (!FSpace.Open()) return;
  if (FWritten >= LimitBytes()) {
    Rotate();
    if (!FFile.is_open()) return;
  }
  FFile.write(AMessage.data(), static_cast<std::streamsize>(AMessage.size()));
  FFile.write("\r\n", 2);
  FFile.flush();
  FWritten += AMessage.size() + 2;
  // A full disk loses this line; the next one is tried again.
  if (!FFile) FFile.clear();
}

void ReportToEventLog(const std::string& AMessage) {
  try {
    platform::Current().EventLog().ReportError("Kestrum Guard", TEventLogLoggerHandler::kEventId, AMessage);
  } catch (const std::exception&) {
  }
}

TEventLogLoggerHandler::TEventLogLoggerHandler(int ALevel, std::string AnEventLogName)
    : TLoggerHandler(ALevel), FEventLogName(std::move(AnEventLogName)) {
  // Make the backend now: Notify runs under the logger's lock and must not be the
  // one to create it.
  platform::Current();
}

TEventLogLoggerHandler::~TEventLogLoggerHandler() { TLogger::UnregisterHandler(this); }

void TEventLogLoggerHandler::Notify(const std::string& AMessage) {
  platform::Current().EventLog().ReportError(FEventLogName, kEventId, AMessage);
}

}  // namespace kestrum

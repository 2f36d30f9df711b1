/*
 * Tracks the current update order and the threads that carry it out. LoadFromXML takes an order,
 * records its id and file, checks the server URL and the file name, and replaces the running
 * TUpdateThread with a new one. The old thread is handed to the new one, which waits for it to
 * end. LoadFromDisk, at start-up, reads the marker the install wrapper left, recovers the id and
 * installer name, reports the outcome and schedules the installer's delayed deletion. FLock guards
 * the id, the file and the thread pointers.
 */
#include "service/serverlink/update_manager.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/logger.h"
#include "common/plain_name.h"
#include "common/update_markers.h"

namespace kestrum {

namespace {

namespace fs = std::filesystem;

// The first ".ok" marker of the folder, else its first ".start"; nullopt when it has neither.
std::optional<fs::path> FindMarker(const std::string& AFolder) {
  std::optional<fs::path> ok;
  std::optional<fs::path> start;
  std::error_code error;
  // Uses the error_code overloads, so a missing or unreadable folder gives nullopt instead of an
  // exception. The scan stops at the first error.
  for (fs::directory_iterator it(AFolder, error), end; !error && it != end; it.increment(error)) {
    // is_regular_file follows links, so the extra is_symlink test keeps out links that point to
    // regular files.
    if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
    const std::string extension = it->path().extension().string();
    if (extension == kOkMarker && !ok) ok = it->path();
    if (extension == kStartMarker && !start) start = it->path();
  }
  // With "a.start" and "b.ok" in the folder, "b.ok" is chosen. "First" means first in iteration
  // order, which the filesystem decides.
  return ok ? ok : start;
}

}  // namespace

TUpdateManager::TUpdateManager(TUpdateContext AContext) : FContext(std::move(AContext)) {}

TUpdateManager::~TUpdateManager() { Stop(); }

void TUpdateManager::Stop() {
  std::unique_ptr<TUpdateThread> thread;
  std::vector<std::unique_ptr<TDelayedDeleteThread>> deletes;
  {
    std::lock_guard lock(FLock);
    // The threads are moved out under FLock and destroyed after it is released, because their
    // destructors join and would otherwise hold the lock for the whole wait.
    thread = std::move(FUpdateThread);
    deletes = std::move(FDeleteThreads);
  }
  // Requests the stop before the reset. The destructor then only has to join.
  if (thread) thread->Terminate();
  thread.reset();
  deletes.clear();
}

std::string TUpdateManager::UpdateId() const {
  std::lock_guard lock(FLock);
  return FUpdateId;
}

std::string TUpdateManager::UpdateFile() const {
  std::lock_guard lock(FLock);
  return FUpdateFile;
}

void TUpdateManager::Refuse(const std::string& AId, const std::string& AFile, const std::string& AReason) {
  TLogger::Warning(fmt::format("Update id={} refused: {}", AId, AReason));
  if (FContext.AddUpdateEvent) FContext.AddUpdateEvent(AId, AFile, kUpdateOrderRefused, false);
}

void TUpdateManager::LoadFromXML(const pugi::xml_node& AUpdate) {
  const std::string id = AUpdate.attribute("id").value();
  const std::string file = AUpdate.attribute("file").value();
  std::unique_lock lock(FLock);
  // A repeated id returns at once, whether that order was started or refused.
  if (id == FUpdateId) return;
  TLogger::Fine(fmt::format("Hooray. We need update id={}, filename={}", id, file));
  // Kept before any check: a refused order is reported once, not at every packet.
  FUpdateId = id;
  FUpdateFile = file;
  const std::string url = FContext.UpdateURL ? FContext.UpdateURL() : std::string();
  const bool tlsChecks = FContext.TlsChecksOn ? FContext.TlsChecksOn() : TlsChecksOn();
  if (!UsesTls(url) || !tlsChecks) {
    // FLock is released before Refuse, so AddUpdateEvent runs without it.
    lock.unlock();
    Refuse(id, file, "updates are installed only from an https server address with certificate checks on");
    return;
  }
  if (!IsPlainBaseName(file) || InstallerKindOf(file) == TInstallerKind::None) {
    lock.unlock();
    Refuse(id, file, "the installer is no plain file name ending in .deb or .sh");
    return;
  }
  // The previous thread is only told to stop here. Joining it happens on the new thread, in
  // Execute, so LoadFromXML does not block while FLock is held.
  std::unique_ptr<TUpdateThread> previous = std::move(FUpdateThread);
  if (previous) previous->Terminate();
  FUpdateThread = std::make_unique<TUpdateThread>(FContext, id, file, std::move(previous));
}

void TUpdateManager::LoadFromDisk() {
  TLogger::Fine("Update manager load from disk");
  std::error_code error;
  // A link in place of the folder is not followed: symlink_status does not see it as a directory.
  if (!fs::is_directory(fs::symlink_status(FContext.Folder, error))) return;
  const std::optional<fs::path> marker = FindMarker(FContext.Folder);
  if (!marker) return;
  // The outcome is a success only when a ".ok" marker was found.
  const bool success = marker->extension() == kOkMarker;
  std::string readError;
  const std::optional<TUpdateMarker> content = ReadUpdateMarker(marker->string(), readError);
  if (!content) throw std::runtime_error("Can not read the update marker " + marker->string() + ": " + readError);
  // The installer's name: the one the ".start" marker gives, else the ".ok"
  // marker's, else the marker's own name as a Debian package.
  const std::string stem = marker->stem().string();
  // The default name takes the marker's stem, so "abc.ok" gives "abc" plus
  // kDefaultInstallerExtension.
  std::string installer = stem + std::string(kDefaultInstallerExtension);
  std::vector<std::string> named{content->InstallerFile};
  if (success) {
    std::string ignored;
    // For a ".ok" marker, the ".start" marker of the same name is read too. Its installer name is
    // tried first, and a read failure there is ignored.
    if (auto start = ReadUpdateMarker(WithExtension(marker->string(), kStartMarker), ignored)) {
      named.insert(named.begin(), start->InstallerFile);
    }
  }
  for (const std::string& name : named) {
    // A named installer is accepted only if it is a plain base name of a known kind and has the
    // marker's stem. For marker "abc.ok", "abc.sh" is accepted but "x.deb" is not.
    if (IsPlainBaseName(name) && InstallerKindOf(name) != TInstallerKind::None && fs::path(name).stem() == stem) {
      installer = name;
      break;
    }
  }
  {
    std::lock_guard lock(FLock);
    FUpdateId = content->Id;
    FUpdateFile = installer;
    // Queues removal of the installer itself once the delete delay has passed.
    FDeleteThreads.push_back(std::make_unique<TDelayedDeleteThread>(FContext, FContext.Folder + "/" + installer));
  }
  TLogger::Fine(fmt::format("Update Manager load from disk, found update id={} filename={}", content->Id, installer));
  if (FContext.AddUpdateEvent) {
    // A success reports an empty error with state true. A lone ".start" reports
    // kUpdateNotConfirmed with state false.
    FContext.AddUpdateEvent(content->Id, installer, success ? "" : kUpdateNotConfirmed, success);
  }
}

}  // namespace kestrum

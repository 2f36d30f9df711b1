/*
 * Runs one update order on a jthread. It waits the start delay, then downloads the installer from
 * the update URL followed by "/" and the encoded file name, retrying until it succeeds, is
 * refused, or is stopped. It writes the installer atomically into the prepared update folder,
 * leaves a ".start" marker, and asks the service manager to run the install wrapper on it as a
 * transient unit. A stop request ends pauses and the HTTP exchange through the request's Cancelled
 * callback. A refused download or a failed start is reported as an update event.
 */
#include "service/serverlink/update_thread.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/logger.h"
#include "common/update_markers.h"
#include "common/url_encoding.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace kestrum {

namespace {

namespace fs = std::filesystem;

// Used for the log line only. Each argument is put in double quotes and the arguments are
// separated by spaces, so {"w", "a.deb"} gives "\"w\" \"a.deb\"".
std::string JoinedCommand(const std::vector<std::string>& AArguments) {
  std::string line;
  for (const std::string& argument : AArguments) {
    if (!line.empty()) line += ' ';
    line += '"' + argument + '"';
  }
  return line;
}

// A name no other unit of the manager has: the time and a count of this process.
std::string UnitName() {
  // The process-wide atomic count keeps two names from the same second apart, giving for example
  // "...-<time>-1" and "...-<time>-2".
  static std::atomic<unsigned> count{0};
  return fmt::format("kestrum-install-{}-{}", static_cast<long long>(std::time(nullptr)), ++count);
}

}  // namespace

void PrepareUpdateFolder(const std::string& AFolder) {
  std::error_code error;
  // With the error_code overload, a missing folder yields a "not found" status instead of an
  // exception.
  const fs::file_status status = fs::symlink_status(AFolder, error);
  // The link test comes before creating anything, so a link is never followed into another folder.
  if (fs::is_symlink(status)) throw std::runtime_error("The update folder " + AFolder + " is a link");
  if (!fs::exists(status)) fs::create_directories(AFolder);
  // This overload raises std::filesystem::filesystem_error if the status still cannot be read.
  if (!fs::is_directory(fs::symlink_status(AFolder))) {
    throw std::runtime_error("The update folder " + AFolder + " is no folder");
  }
  // The installers run as root: nobody else may put one there.
  fs::permissions(AFolder, fs::perms::owner_all, fs::perm_options::replace);
}

TUpdateThread::TUpdateThread(const TUpdateContext& AContext, std::string AUpdateId, std::string AUpdateFileName,
                             std::unique_ptr<TUpdateThread> APrevious)
    : FContext(AContext), FUpdateId(std::move(AUpdateId)), FUpdateFileName(std::move(AUpdateFileName)) {
  // The previous thread is moved into the lambda so that it is destroyed on the new thread.
  // FContext refers to the manager's context, which must outlive this thread.
  FThread = std::jthread([this, previous = std::move(APrevious)](std::stop_token AStop) mutable {
    Execute(AStop, std::move(previous));
  });
}

TUpdateThread::~TUpdateThread() {
  FThread.request_stop();
  if (FThread.joinable()) FThread.join();
}

bool TUpdateThread::Pause(std::chrono::milliseconds ADelay, std::stop_token AStop) const {
  return FContext.Wait ? FContext.Wait(ADelay, AStop) : WaitUnlessStopped(ADelay, AStop);
}

void TUpdateThread::Execute(std::stop_token AStop, std::unique_ptr<TUpdateThread> APrevious) {
  // The earlier order's thread was told to stop; it ends before this one begins.
  APrevious.reset();
  TLogger::Fine("Start update thread");
  // When Pause returns false, the thread ends without downloading anything.
  if (!Pause(FContext.StartDelay, AStop)) return;
  const std::string url = (FContext.UpdateURL ? FContext.UpdateURL() : std::string()) + "/" +
                          EncodeUrlPart(FUpdateFileName);
  const std::string localPath = FContext.Folder + "/" + FUpdateFileName;
  TLogger::Fine("update url " + url);
  if (!Download(AStop, url, localPath)) return;
  // A stop that arrives after a successful download leaves the installer on disk without starting
  // it.
  if (AStop.stop_requested()) return;
  StartInstaller(localPath);
}

bool TUpdateThread::Download(std::stop_token AStop, const std::string& AUrl, const std::string& ALocalPath) {
  THttpRequest request;
  request.Url = AUrl;
  request.MaxAnswerSize = FContext.MaxInstallerSize;
  // Lets the HTTP exchange give up as soon as a stop is requested.
  request.Cancelled = [AStop] { return AStop.stop_requested(); };
  while (!AStop.stop_requested()) {
    std::chrono::milliseconds pause = FContext.OtherErrorPause;
    try {
      const THttpResponse response = FContext.Send ? FContext.Send(request) : SendHttpRequest(request);
      // A negative AnnouncedLength means no length was announced. If 1000 bytes are announced and
      // 900 arrive, the runtime_error is caught below and the download is retried after
      // OtherErrorPause.
      if (response.AnnouncedLength >= 0 && static_cast<unsigned long long>(response.AnnouncedLength) !=
                                               response.Body.size()) {
        throw std::runtime_error(fmt::format("the server announced {} bytes and sent {}", response.AnnouncedLength,
                                             response.Body.size()));
      }
      // The folder is checked again, and created if needed, right before each write.
      PrepareUpdateFolder(FContext.Folder);
      // Whole or not at all: written to a temporary file of the folder, then renamed.
      platform::ReplaceFileAtomically(ALocalPath, response.Body, ".download-");
      return true;
    } catch (const EHttpError& e) {
      if (AStop.stop_requested()) return false;
      TLogger::Fine(std::string("download update error ") + e.what());
      // A nonzero status is an HTTP answer from the server. It is reported once as
      // kUpdateDownloadRefused and not retried. Status 0 is a transport failure and is retried.
      if (e.Status() != 0) {
        if (FContext.AddUpdateEvent) FContext.AddUpdateEvent(FUpdateId, FUpdateFileName, kUpdateDownloadRefused, false);
        return false;
      }
      // After a socket error, the pause comes from SocketErrorPauseMs instead of the default
      // OtherErrorPause.
      if (e.SystemError() != 0 && FContext.SocketErrorPauseMs) {
        pause = std::chrono::milliseconds(FContext.SocketErrorPauseMs());
      }
    } catch (const std::exception& e) {
      TLogger::Fine(std::string("download update error ") + e.what());
    }
    // A stop during the pause ends the download with false.
    if (!Pause(pause, AStop)) return false;
  }
  return false;
}

void TUpdateThread::StartInstaller(const std::string& ALocalPath) {
  platform::TTransientUnit unit;
  unit.Name = UnitName();
  unit.Description = "Kestrum Guard update";
  // The unit runs the install wrapper from the program folder, with the installer's path as its
  // argument.
  unit.Arguments = {FContext.ProgramFolder + kInstallWrapperName, ALocalPath};
  const std::string startMarker = WithExtension(ALocalPath, kStartMarker);
  std::string failure;
  try {
    // The marker is written before the unit starts, so that if the service restarts during the
    // install, LoadFromDisk finds the ".start" marker.
    platform::ReplaceFileAtomically(startMarker,
                                    UpdateMarkerText(FUpdateId, FUpdateFileName), ".marker-");
    TLogger::Fine("Start update with command line - " + JoinedCommand(unit.Arguments));
    const platform::TServiceRequestResult result =
        FContext.StartUnit ? FContext.StartUnit(unit) : platform::Current().ServiceControl().StartTransient(unit);
    // A result that tests false carries its reason in Error, and that becomes the failure.
    if (!result) failure = result.Error;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) return;
  TLogger::Warning("Can not start updater " + failure);
  // Reported now: the next start must not report it again as unconfirmed.
  std::error_code ignored;
  fs::remove(startMarker, ignored);
  if (FContext.AddUpdateEvent) FContext.AddUpdateEvent(FUpdateId, FUpdateFileName, kUpdateNotStarted, false);
}

}  // namespace kestrum

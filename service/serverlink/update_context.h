#pragma once
// What the update manager and its threads reach: the update folder, the
// server's update servlet, the journal's update events, the service manager
// that runs the installer. Tests replace the exchange, the manager and the clock.
#include <chrono>
#include <functional>
#include <string>

#include "common/http_client.h"
#include "common/stoppable_wait.h"
#include "platform/service_control.h"

namespace kestrum {

// The update event codes: the server refused the download (an HTTP error);
// the installer could not be started; after the restart only ".start" was
// found; the order was refused because it did not come over verified HTTPS or
// named no installer file the station runs.
inline constexpr const char* kUpdateDownloadRefused = "win-1";
inline constexpr const char* kUpdateNotStarted = "win-2";
inline constexpr const char* kUpdateNotConfirmed = "win-3";
inline constexpr const char* kUpdateOrderRefused = "win-4";

// The install wrapper, beside the service in the program folder.
inline constexpr const char* kInstallWrapperName = "kestrum-install";

struct TUpdateContext {
  // The update folder (root's, 0700), without a trailing slash.
  std::string Folder;
  // The program folder, with a trailing slash.
  std::string ProgramFolder;
  // The settings' update servlet ("<server>update").
  std::function<std::string()> UpdateURL;
  // Records an update event (the journal) and tells the server soon.
  std::function<void(const std::string& AId, const std::string& AFile, const std::string& AError, bool AState)>
      AddUpdateEvent;
  // The HTTP exchange; empty: SendHttpRequest.
  std::function<THttpResponse(const THttpRequest&)> Send;
  // Starts the install wrapper's unit; empty: the platform's service manager.
  std::function<platform::TServiceRequestResult(const platform::TTransientUnit&)> StartUnit;
  // Whether HTTPS checks certificates; empty: TlsChecksOn.
  std::function<bool()> TlsChecksOn;
  // The pause after a socket error (the jitter of the ping period), in ms.
  std::function<int()> SocketErrorPauseMs;
  // How the threads pause; empty: the real clock.
  TStoppableWait Wait;
  std::chrono::milliseconds StartDelay{15000};
  std::chrono::milliseconds OtherErrorPause{30000};
  std::chrono::milliseconds DeleteDelay{30000};
  // The largest installer the station downloads.
  std::size_t MaxInstallerSize = 512u * 1024u * 1024u;
};

}  // namespace kestrum

#pragma once
// One update order's work: download the installer from the server's update
// servlet into the update folder, leave the ".start" marker, and have the
// service manager start the install wrapper on it as a unit of its own. The
// thread ends by itself; a stop request ends its pauses and its download at
// once.
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "service/serverlink/update_context.h"

namespace kestrum {

class TUpdateThread {
 public:
  // Starts at once. APrevious (may be null) is an earlier order's thread, told
  // to stop: this one waits for its end before it begins, so that only one
  // update runs at a time.
  TUpdateThread(const TUpdateContext& AContext, std::string AUpdateId, std::string AUpdateFileName,
                std::unique_ptr<TUpdateThread> APrevious);
  // Tells the thread to stop and waits for it.
  ~TUpdateThread();
  TUpdateThread(const TUpdateThread&) = delete;
  TUpdateThread& operator=(const TUpdateThread&) = delete;

  void Terminate() { FThread.request_stop(); }

 private:
  void Execute(std::stop_token AStop, std::unique_ptr<TUpdateThread> APrevious);
  // True when the installer is in the update folder.
  bool Download(std::stop_token AStop, const std::string& AUrl, const std::string& ALocalPath);
  void StartInstaller(const std::string& ALocalPath);
  bool Pause(std::chrono::milliseconds ADelay, std::stop_token AStop) const;

  const TUpdateContext& FContext;
  const std::string FUpdateId;
  const std::string FUpdateFileName;
  std::jthread FThread;
};

// Prepares the update folder: created root's with mode 0700 (an existing one
// gets that mode); raises std::runtime_error when it is a link or no folder.
void PrepareUpdateFolder(const std::string& AFolder);

}  // namespace kestrum

#pragma once
// The lab server's update orders ("update" in the control state): each new
// order's installer is downloaded over verified HTTPS and run by the install
// wrapper as a unit of the service manager; at the next start the markers the
// wrapper left tell the outcome, reported as an update event.
#include <pugixml.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/serverlink/update_context.h"
#include "service/serverlink/update_delete_thread.h"
#include "service/serverlink/update_thread.h"

namespace kestrum {

class TUpdateManager {
 public:
  explicit TUpdateManager(TUpdateContext AContext);
  // Stops the threads (Stop).
  ~TUpdateManager();
  TUpdateManager(const TUpdateManager&) = delete;
  TUpdateManager& operator=(const TUpdateManager&) = delete;

  // The "update" element: attributes "id" and "file". An id already handled in
  // this run starts nothing; an order that did not come over verified HTTPS, or
  // whose file is no plain base name of a ".deb" or ".sh", is refused with an
  // update event.
  void LoadFromXML(const pugi::xml_node& AUpdate);
  // The start-up check of the update folder's markers (".ok" before ".start").
  // Raises std::runtime_error when a marker cannot be read.
  void LoadFromDisk();
  // Tells the threads to end and waits for them (their pauses and downloads end at once).
  void Stop();

  std::string UpdateId() const;
  std::string UpdateFile() const;

 private:
  void Refuse(const std::string& AId, const std::string& AFile, const std::string& AReason);

  const TUpdateContext FContext;
  mutable std::mutex FLock;
  std::string FUpdateId;
  std::string FUpdateFile;
  std::unique_ptr<TUpdateThread> FUpdateThread;
  std::vector<std::unique_ptr<TDelayedDeleteThread>> FDeleteThreads;
};

}  // namespace kestrum

#pragma once
// Plug-ins through the dynamic linker. A plug-in runs inside a root service, so
// it is loaded only when nobody but its owner could have put it there: the file
// must be a regular file (not a symbolic link) and it and its folder must belong
// to the required owner and be writable by nobody else.
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/plugins.h"

namespace kestrum::platform {

class TDlPluginLibrary : public IPluginLibrary {
 public:
  explicit TDlPluginLibrary(void* handle) : FHandle(handle) {}
  ~TDlPluginLibrary() override;
  TDlPluginLibrary(const TDlPluginLibrary&) = delete;
  TDlPluginLibrary& operator=(const TDlPluginLibrary&) = delete;

  void* Symbol(std::string_view name) override;

 private:
  void* FHandle;
};

class TDlPluginLoader : public IPluginLoader {
 public:
  // owner: the uid that must own the plug-in and its folder (root on a station;
  // tests name another to see the refusal).
  explicit TDlPluginLoader(uid_t owner = 0) : FOwner(owner) {}

  // Reports through ReportProblem why a plug-in was refused or failed to load.
  std::unique_ptr<IPluginLibrary> Load(const std::string& path) override;

 private:
  uid_t FOwner;
};

}  // namespace kestrum::platform

#include "platform/linux/dl_plugin_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/diagnostics.h"

namespace kestrum::platform {

namespace {

std::string SystemError() { return std::strerror(errno); }

// Why an object of the plug-in may not be trusted; nullopt when it may.
std::optional<std::string> OwnershipProblem(const struct stat& info, uid_t owner, const char* what) {
  if (info.st_uid != owner) {
    return std::string(what) + " is owned by uid " + std::to_string(info.st_uid) + ", not " + std::to_string(owner);
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::string(what) + " is writable by group or others";
  }
  return std::nullopt;
}

// The reason for refusing the plug-in at path (which holds a '/'); nullopt when it may be loaded.
std::optional<std::string> Refusal(const std::string& path, uid_t owner) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  if (slash + 1 == path.size()) return "the path names no file";

  struct stat info {};
  // The folder may be reached through a link (a packaged /opt path, say): what
  // counts is the folder itself.
  if (stat(folder.c_str(), &info) != 0) return "its folder cannot be examined: " + SystemError();
  if (!S_ISDIR(info.st_mode)) return "its folder is not a folder";
  if (auto problem = OwnershipProblem(info, owner, "its folder")) return problem;

  if (lstat(path.c_str(), &info) != 0) return "the file cannot be examined: " + SystemError();
  if (S_ISLNK(info.st_mode)) return "the file is a symbolic link";
  if (!S_ISREG(info.st_mode)) return "the file is not a regular file";
  return OwnershipProblem(info, owner, "the file");
}

}  // namespace

TDlPluginLibrary::~TDlPluginLibrary() { dlclose(FHandle); }

void* TDlPluginLibrary::Symbol(std::string_view name) { return dlsym(FHandle, std::string(name).c_str()); }

std::unique_ptr<IPluginLibrary> TDlPluginLoader::Load(const std::string& path) {
  if (path.empty()) {
    ReportProblem("Plug-in not loaded: no path given");
    return nullptr;
  }
  // A bare name would make the dynamic linker search its library path; the
  // plug-in is only ever the file that was checked.
  const std::string checked = path.find('/') == std::string::npos ? "./" + path : path;
  if (auto refusal = Refusal(checked, FOwner)) {
    ReportProblem("Plug-in \"" + path + "\" not loaded: " + *refusal);
    return nullptr;
  }
  void* handle = dlopen(checked.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    ReportProblem("Plug-in \"" + path + "\" not loaded: " + (error ? error : "unknown error"));
    return nullptr;
  }
  return std::make_unique<TDlPluginLibrary>(handle);
}

std::unique_ptr<IPluginLoader> CreatePluginLoader() { return std::make_unique<TDlPluginLoader>(); }

}  // namespace kestrum::platform

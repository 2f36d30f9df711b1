/*
 * Implements the process-wide platform backend and the default bodies of the optional families.
 * Each optional IPlatform family raises PlatformError naming the backend unless a backend
 * overrides it, and each optional IServiceControl method reports failure or nothing.
 * CreatePlatform picks a backend by name. Current builds the process-wide backend lazily from the
 * environment under a mutex, and SetCurrent swaps it out.
 */
#include "platform/platform.h"

#include <cstdlib>
#include <mutex>

namespace kestrum::platform {

namespace {
// Guards gCurrent in both Current and SetCurrent; a reference Current handed out stays valid only
// while whoever holds that backend keeps it alive.
std::mutex gCurrentLock;
std::unique_ptr<IPlatform> gCurrent;
}  // namespace

IProcesses& IPlatform::Processes() {
  // Each default builds its message from Name(), so the error says which backend lacks the family.
  throw PlatformError("The platform backend \"" + std::string(Name()) + "\" has no process control");
}

IVersionInfo& IPlatform::VersionInfo() {
  throw PlatformError("The platform backend \"" + std::string(Name()) + "\" has no version data");
}

IConsoleSwitch& IPlatform::ConsoleSwitch() {
  throw PlatformError("The platform backend \"" + std::string(Name()) + "\" has no console switch");
}

IFirewall& IPlatform::Firewall() {
  throw PlatformError("The platform backend \"" + std::string(Name()) + "\" has no firewall");
}

IExecGuard& IPlatform::ExecGuard() {
  throw PlatformError("The platform backend \"" + std::string(Name()) + "\" has no exec guard");
}

// A service manager that does not override these answers with a Failure or an empty result rather
// than raising.
TServiceRequestResult IServiceControl::RequestRestart(std::string_view /*name*/) {
  return TServiceRequestResult::Failure("This service manager cannot restart a service.");
}

std::optional<int> IServiceControl::RestartDelaySeconds(std::string_view /*name*/) { return std::nullopt; }

TServiceRequestResult IServiceControl::StartTransient(const TTransientUnit& /*unit*/) {
  return TServiceRequestResult::Failure("This service manager cannot run a transient unit.");
}

// False tells the caller the listener was not kept, so TakeKeptListener has nothing to give back.
bool IServiceControl::KeepListener(std::string_view /*AName*/, int /*ADescriptor*/) { return false; }

std::optional<int> IServiceControl::TakeKeptListener(std::string_view /*AName*/, int /*APort*/) { return std::nullopt; }

IScreenGrab& IPlatform::ScreenGrab() {
  throw PlatformError("The platform backend \"" + std::string(Name()) + "\" has no screen grab");
}

std::unique_ptr<IPlatform> CreatePlatform(std::string_view name, Folders folders) {
  // An empty name selects the same backend as an unset variable does in Current.
  if (name.empty() || name == "linux") return CreateLinuxPlatform(std::move(folders));
  if (name == "sim") return CreateSimPlatform(std::move(folders));
  throw PlatformError("Unknown platform backend: " + std::string(name));
}

IPlatform& Current() {
  std::lock_guard lock(gCurrentLock);
  if (!gCurrent) {
    // An unknown name raises PlatformError while the lock is held and leaves gCurrent empty, so
    // the next call tries to build the backend again.
    const char* name = std::getenv("KESTRUM_PLATFORM");
    gCurrent = CreatePlatform(name ? name : "linux", Folders::FromEnvironment());
  }
  return *gCurrent;
}

std::unique_ptr<IPlatform> SetCurrent(std::unique_ptr<IPlatform> platform) {
  std::lock_guard lock(gCurrentLock);
  // Swapping hands the old backend to the caller, who decides when it is destroyed; installing
  // nullptr makes the next Current rebuild the backend from the environment.
  std::swap(gCurrent, platform);
  return platform;
}

}  // namespace kestrum::platform

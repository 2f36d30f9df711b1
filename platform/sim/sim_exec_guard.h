#pragma once
// The simulated station intercepts no execution: its exec guard only records in
// sim/actions.jsonl that it was turned on ({"action":"exec_guard","on":true}) or
// off, so that a test sees whether the service runs one.
#include <atomic>

#include "platform/exec_guard.h"
#include "platform/folders.h"

namespace kestrum::platform::sim {

class TSimExecGuard final : public IExecGuard {
 public:
  explicit TSimExecGuard(const Folders& folders) : FFolders(folders) {}
  TExecGuardStart Start(const TExecGuardOptions& AOptions, TExecGuardHandlers AHandlers) override;
  void Stop() override;
  bool Active() const override { return FActive.load(); }

 private:
  const Folders& FFolders;
  std::atomic<bool> FActive{false};
};

}  // namespace kestrum::platform::sim

/*
 * Records the simulated exec guard being switched on or off as action lines. The atomic exchange
 * makes a second Start fail without recording anything, and makes a Stop while off record nothing.
 */
#include "platform/sim/sim_exec_guard.h"

#include "platform/sim/sim_files.h"

namespace kestrum::platform::sim {

TExecGuardStart TSimExecGuard::Start(const TExecGuardOptions& /*AOptions*/, TExecGuardHandlers /*AHandlers*/) {
  if (FActive.exchange(true)) return {TExecGuardStart::TKind::Failed, "The exec guard is already on."};
  AppendAction(FFolders, {{"action", "exec_guard"}, {"on", true}});
  return {};
}

void TSimExecGuard::Stop() {
  if (!FActive.exchange(false)) return;
  AppendAction(FFolders, {{"action", "exec_guard"}, {"on", false}});
}

}  // namespace kestrum::platform::sim

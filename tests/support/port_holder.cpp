/*
 * Opens a loopback listener and keeps its port; a PlatformError leaves Port() at 0.
 */
#include "tests/support/port_holder.h"

#include "platform/types.h"

namespace kestrum::testing {

PortHolder::PortHolder() {
  try {
    FSocket = std::make_unique<platform::TLoopbackListener>();
    FPort = FSocket->Port();
  } catch (const platform::PlatformError&) {
  }
}

}  // namespace kestrum::testing

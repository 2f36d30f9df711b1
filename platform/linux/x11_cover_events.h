#pragma once
// What an event of the lock's own X connection means for the lock: which of the
// lock's effects (TX11ScreenLock::TEventEffect) it calls for. Apart from the
// connection, so that every kind of event can be tried without a server.
#include <cstdint>

namespace kestrum::platform {

// What the meaning depends on.
struct TCoverEventContext {
  std::uint32_t Root = 0;
  // The lock's own client: its windows are never another client's.
  std::uint32_t IdBase = 0;
  std::uint32_t IdMask = 0;
  // The cover window; 0: none yet.
  std::uint32_t Cover = 0;
  // RandR's first event code; 0: no RandR.
  std::uint8_t RandrFirstEvent = 0;
};

// AEvent: an xcb_generic_event_t. The key map changes are left to the keyboard maps' watch.
unsigned InterpretCoverEvent(const TCoverEventContext& AContext, const void* AEvent);

}  // namespace kestrum::platform

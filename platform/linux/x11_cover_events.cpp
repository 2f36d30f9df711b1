/*
 * Turns one raw xcb event into the screen lock's effect code, using only the window and client
 * facts in the context. Focus changes caused by an ungrab mean the grab was lost. Changes to the
 * root's children that another client made call for a restack. Unmapping, destroying or moving the
 * cover away each have their own effect. Root or RandR size changes ask for a resize.
 */
#include "platform/linux/x11_cover_events.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "platform/x11_screen_lock.h"

namespace kestrum::platform {

unsigned InterpretCoverEvent(const TCoverEventContext& AContext, const void* AEvent) {
  if (AEvent == nullptr) return TX11ScreenLock::eeNone;
  const auto* event = static_cast<const xcb_generic_event_t*>(AEvent);
  // A window id belongs to the lock's client when its bits outside IdMask equal IdBase. With base
  // 0x04000000 and mask 0x001fffff, window 0x04000123 is ours.
  const auto ours = [&](xcb_window_t AWindow) { return (AWindow & ~AContext.IdMask) == AContext.IdBase; };
  const auto isCover = [&](xcb_window_t AWindow) { return AContext.Cover != 0 && AWindow == AContext.Cover; };
  // The high bit only marks events delivered through SendEvent; clearing it treats them like the
  // server's own.
  const std::uint8_t type = event->response_type & 0x7f;
  switch (type) {
    case XCB_FOCUS_IN:
    case XCB_FOCUS_OUT: {
      const auto* focus = reinterpret_cast<const xcb_focus_in_event_t*>(event);
      // Only focus changes in ungrab mode count; ordinary focus moves are ignored.
      return focus->mode == XCB_NOTIFY_MODE_UNGRAB ? TX11ScreenLock::eeGrabLost : TX11ScreenLock::eeNone;
    }
    case XCB_CONFIGURE_NOTIFY: {
      const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
      if (configure->window == AContext.Root) return TX11ScreenLock::eeRootResized;
      // Events reported on the root about its children; the lock's own windows restacking
      // themselves call for nothing.
      return configure->event == AContext.Root && !ours(configure->window) ? TX11ScreenLock::eeRestack
                                                                           : TX11ScreenLock::eeNone;
    }
    case XCB_MAP_NOTIFY: {
      const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event);
      return map->event == AContext.Root && !ours(map->window) ? TX11ScreenLock::eeRestack : TX11ScreenLock::eeNone;
    }
    case XCB_UNMAP_NOTIFY: {
      const auto* unmap = reinterpret_cast<const xcb_unmap_notify_event_t*>(event);
      return isCover(unmap->window) ? TX11ScreenLock::eeCoverUnmapped : TX11ScreenLock::eeNone;
    }
    case XCB_DESTROY_NOTIFY: {
      // Seen on the cover itself and, while it is the root's child, on the root.
      const auto* destroy = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
      return isCover(destroy->window) ? TX11ScreenLock::eeCoverDestroyed : TX11ScreenLock::eeNone;
    }
    case XCB_REPARENT_NOTIFY: {
      // Its way back to the root is ours, and tells nothing new.
      const auto* reparent = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
      return isCover(reparent->window) && reparent->parent != AContext.Root ? TX11ScreenLock::eeCoverReparented
                                                                            : TX11ScreenLock::eeNone;
    }
    default:
      break;
  }
  // RandR events have dynamic codes, so they cannot be switch cases. A zero base means RandR is
  // absent and is never matched.
  if (AContext.RandrFirstEvent != 0 && type == AContext.RandrFirstEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
    return TX11ScreenLock::eeRootResized;
  }
  return TX11ScreenLock::eeNone;
}

}  // namespace kestrum::platform

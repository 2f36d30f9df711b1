// What the lock makes of each X event on its own connection: a table of events,
// each with the cover action it calls for.
#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstring>
#include <string>

#include "platform/linux/x11_cover_events.h"
#include "platform/x11_screen_lock.h"

namespace kestrum::platform {
namespace {

// kOwnBase and kMask give the id range of the lock's own connection. kCover (base plus 0x12) and
// kOwnOther (base plus 0x40) both lie under the mask, so they count as the lock's own windows.
// kForeign lies outside the range and stands for another client's window.
constexpr std::uint32_t kRoot = 0x1ea;
constexpr std::uint32_t kOwnBase = 0x1400000;
constexpr std::uint32_t kMask = 0x1fffff;
constexpr std::uint32_t kCover = kOwnBase + 0x12;
constexpr std::uint32_t kOwnOther = kOwnBase + 0x40;
constexpr std::uint32_t kForeign = 0x2600005;
// This is the first event number the context is given for RandR; RandR rows add their own event
// code to it.
constexpr std::uint8_t kRandrFirst = 89;

// An event as the server sends it: 32 bytes, the type first, the fields laid by xcb's structs.
struct TEvent {
  // Zero-initialised, so every field a row does not fill, and every byte past a shorter struct,
  // reads as 0.
  std::uint8_t Bytes[32] = {};
  const void* Data() const { return Bytes; }
};

// Builds the wire form of one event: a zeroed xcb struct gets its type, the row's lambda fills its
// fields, and the struct is copied into 32 bytes. ASent sets the top bit of the type, the mark the
// server puts on an event a client sent with SendEvent.
template <typename T>
TEvent Make(std::uint8_t AType, void (*AFill)(T&), bool ASent = false) {
  // X events are 32 bytes on the wire, and the memcpy below needs the struct to fit in them.
  static_assert(sizeof(T) <= 32);
  T event{};
  event.response_type = static_cast<std::uint8_t>(AType | (ASent ? 0x80 : 0));
  AFill(event);
  TEvent result;
  std::memcpy(result.Bytes, &event, sizeof event);
  return result;
}

struct TCase {
  const char* What;
  TEvent Event;
  // One of TX11ScreenLock's ee values, compared as unsigned.
  unsigned Expected;
};

TEST(X11CoverEvents, EachEventCallsForItsCoverAction) {
  using L = TX11ScreenLock;
  // The event field is the window the event was reported on, and the window field is the one it
  // concerns; rows vary the first to show that only the second decides. A cover reparented
  // anywhere but the root counts, even into one of the lock's own windows, while a window put into
  // the cover does not. The focus rows use the focus-in struct for both types, which xcb lays out
  // alike; only the ungrab mode means the grab was lost.
  const TCase cases[] = {
      {"the cover destroyed, told on the cover",
       Make<xcb_destroy_notify_event_t>(XCB_DESTROY_NOTIFY, [](auto& e) { e.event = kCover, e.window = kCover; }),
       L::eeCoverDestroyed},
      {"the cover destroyed, told on the root",
       Make<xcb_destroy_notify_event_t>(XCB_DESTROY_NOTIFY, [](auto& e) { e.event = kRoot, e.window = kCover; }),
       L::eeCoverDestroyed},
      {"another window destroyed",
       Make<xcb_destroy_notify_event_t>(XCB_DESTROY_NOTIFY, [](auto& e) { e.event = kRoot, e.window = kForeign; }),
       L::eeNone},
      {"the cover put into another client's window",
       Make<xcb_reparent_notify_event_t>(XCB_REPARENT_NOTIFY,
                                         [](auto& e) { e.event = kCover, e.window = kCover, e.parent = kForeign; }),
       L::eeCoverReparented},
      {"the cover put into a window of the lock's own",
       Make<xcb_reparent_notify_event_t>(XCB_REPARENT_NOTIFY,
                                         [](auto& e) { e.event = kRoot, e.window = kCover, e.parent = kOwnOther; }),
       L::eeCoverReparented},
      {"the cover back on the root",
       Make<xcb_reparent_notify_event_t>(XCB_REPARENT_NOTIFY,
                                         [](auto& e) { e.event = kCover, e.window = kCover, e.parent = kRoot; }),
       L::eeNone},
      {"another window reparented",
       Make<xcb_reparent_notify_event_t>(XCB_REPARENT_NOTIFY,
                                         [](auto& e) { e.event = kRoot, e.window = kForeign, e.parent = kCover; }),
       L::eeNone},
      {"the cover unmapped",
       Make<xcb_unmap_notify_event_t>(XCB_UNMAP_NOTIFY, [](auto& e) { e.event = kRoot, e.window = kCover; }),
       L::eeCoverUnmapped},
      {"the cover unmapped, sent by a client",
       Make<xcb_unmap_notify_event_t>(XCB_UNMAP_NOTIFY, [](auto& e) { e.event = kRoot, e.window = kCover; }, true),
       L::eeCoverUnmapped},
      {"another window unmapped",
       Make<xcb_unmap_notify_event_t>(XCB_UNMAP_NOTIFY, [](auto& e) { e.event = kRoot, e.window = kForeign; }),
       L::eeNone},
      {"another client's window mapped on the root",
       Make<xcb_map_notify_event_t>(XCB_MAP_NOTIFY, [](auto& e) { e.event = kRoot, e.window = kForeign; }),
       L::eeRestack},
      {"a window of the lock's own mapped",
       Make<xcb_map_notify_event_t>(XCB_MAP_NOTIFY, [](auto& e) { e.event = kRoot, e.window = kOwnOther; }),
       L::eeNone},
      {"another client's window restacked",
       Make<xcb_configure_notify_event_t>(XCB_CONFIGURE_NOTIFY, [](auto& e) { e.event = kRoot, e.window = kForeign; }),
       L::eeRestack},
      {"the root resized",
       Make<xcb_configure_notify_event_t>(XCB_CONFIGURE_NOTIFY, [](auto& e) { e.event = kRoot, e.window = kRoot; }),
       L::eeRootResized},
      {"RandR's screen change",
       Make<xcb_randr_screen_change_notify_event_t>(kRandrFirst + XCB_RANDR_SCREEN_CHANGE_NOTIFY, [](auto&) {}),
       L::eeRootResized},
      {"a focus change at the end of a grab",
       Make<xcb_focus_in_event_t>(XCB_FOCUS_OUT, [](auto& e) { e.event = kRoot, e.mode = XCB_NOTIFY_MODE_UNGRAB; }),
       L::eeGrabLost},
      {"a focus change of the grab's start",
       Make<xcb_focus_in_event_t>(XCB_FOCUS_IN, [](auto& e) { e.event = kRoot, e.mode = XCB_NOTIFY_MODE_GRAB; }),
       L::eeNone},
      {"a key press", Make<xcb_key_press_event_t>(XCB_KEY_PRESS, [](auto& e) { e.event = kCover; }), L::eeNone},
  };
  // Every row is judged with the same root, own id range, cover and RandR base.
  const TCoverEventContext context{kRoot, kOwnBase, kMask, kCover, kRandrFirst};
  for (const TCase& c : cases) {
    // EXPECT keeps the loop going after a failing row, and the row's text names which one failed.
    EXPECT_EQ(InterpretCoverEvent(context, c.Event.Data()), c.Expected) << c.What;
  }
}

// A cover of 0 and a RandR base of 0 mean that neither exists, so events that would otherwise
// match them must mean nothing.
TEST(X11CoverEvents, WithoutACoverOrRandrTheirEventsMeanNothing) {
  const TCoverEventContext noCover{kRoot, kOwnBase, kMask, 0, 0};
  // Window 0 equals this context's cover id of 0, yet it must not be taken as the cover's
  // destruction.
  const TEvent destroyed =
      Make<xcb_destroy_notify_event_t>(XCB_DESTROY_NOTIFY, [](auto& e) { e.event = kRoot, e.window = 0; });
  EXPECT_EQ(InterpretCoverEvent(noCover, destroyed.Data()), TX11ScreenLock::eeNone);
  // Type 89 would be the screen change under the other context's base; with no RandR here, it is
  // an event of no meaning.
  const TEvent randr = Make<xcb_randr_screen_change_notify_event_t>(kRandrFirst, [](auto&) {});
  EXPECT_EQ(InterpretCoverEvent(noCover, randr.Data()), TX11ScreenLock::eeNone);
  // A null event is accepted and calls for no action.
  EXPECT_EQ(InterpretCoverEvent(noCover, nullptr), TX11ScreenLock::eeNone);
}

}  // namespace
}  // namespace kestrum::platform

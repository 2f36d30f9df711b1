/*
 * Sets up one connection to the display and finds the root window of the screen the display string
 * names. Held tries both grabs on that root and gives up at once any grab it won, so its answer
 * says whether another client holds keyboard and pointer together.
 */
#include "bench/grab_watch.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <stdexcept>

namespace kestrum::bench {

TGrabWatch::TGrabWatch(const std::string& ADisplay, const std::string& AAuthorityFile) {
  // xcb reads the authority from the environment, once, at connect.
  ::setenv("XAUTHORITY", AAuthorityFile.c_str(), 1);
  // xcb_connect sets this from the display string; ":93.1" gives 1, and the loop below steps to
  // that screen.
  int screenNumber = 0;
  FConnection = xcb_connect(ADisplay.c_str(), &screenNumber);
  if (xcb_connection_has_error(FConnection) != 0) {
    // xcb_connect returns a connection even on failure, and it must still be disconnected.
    xcb_disconnect(FConnection);
    throw std::runtime_error("cannot reach the display " + ADisplay);
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(FConnection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  FRoot = screens.data->root;
}

TGrabWatch::~TGrabWatch() { xcb_disconnect(FConnection); }

bool TGrabWatch::Held() {
  auto* keyboard = xcb_grab_keyboard_reply(
      FConnection,
      xcb_grab_keyboard(FConnection, 0, FRoot, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
  const bool keyboardHeld = keyboard != nullptr && keyboard->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
  // A grab won here is released at once, so the probe never holds input itself.
  if (keyboard != nullptr && keyboard->status == XCB_GRAB_STATUS_SUCCESS) {
    xcb_ungrab_keyboard(FConnection, XCB_CURRENT_TIME);
  }
  std::free(keyboard);
  auto* pointer = xcb_grab_pointer_reply(
      FConnection,
      xcb_grab_pointer(FConnection, 0, FRoot, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                       XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
      nullptr);
  const bool pointerHeld = pointer != nullptr && pointer->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
  if (pointer != nullptr && pointer->status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_pointer(FConnection, XCB_CURRENT_TIME);
  std::free(pointer);
  // The ungrab requests have no reply, so flush sends them now rather than at the next round trip.
  xcb_flush(FConnection);
  return keyboardHeld && pointerHeld;
}

}  // namespace kestrum::bench

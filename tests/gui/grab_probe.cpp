// A second X client for the lock tests: tries the keyboard and pointer grabs on
// the root window (and, with a device id, an XInput2 grab of that device), prints
// "keyboard=<status> pointer=<status>[ device=<status>]" and lets go at once.
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char* StatusText(std::uint8_t AStatus) {
  switch (AStatus) {
    case XCB_GRAB_STATUS_SUCCESS:
      return "Success";
    case XCB_GRAB_STATUS_ALREADY_GRABBED:
      return "AlreadyGrabbed";
    case XCB_GRAB_STATUS_INVALID_TIME:
      return "InvalidTime";
    case XCB_GRAB_STATUS_NOT_VIEWABLE:
      return "NotViewable";
    case XCB_GRAB_STATUS_FROZEN:
      return "Frozen";
    default:
      return "Failed";
  }
}

}  // namespace

int main(int argc, char** argv) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) != 0) {
    std::puts("no display");
    return 2;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* keyboard = xcb_grab_keyboard_reply(
      c, xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
  auto* pointer = xcb_grab_pointer_reply(
      c,
      xcb_grab_pointer(c, 0, root, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE,
                       XCB_NONE, XCB_CURRENT_TIME),
      nullptr);
  std::string line = std::string("keyboard=") + (keyboard ? StatusText(keyboard->status) : "Failed") +
                     " pointer=" + (pointer ? StatusText(pointer->status) : "Failed");
  if (argc > 1) {
    auto* version = xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr);
    std::free(version);
    const auto device = static_cast<xcb_input_device_id_t>(std::atoi(argv[1]));
    std::uint32_t mask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS;
    auto* grab = xcb_input_xi_grab_device_reply(
        c,
        xcb_input_xi_grab_device(c, root, XCB_CURRENT_TIME, XCB_NONE, device, XCB_INPUT_GRAB_MODE_22_ASYNC,
                                 XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_OWNER_NO_OWNER, 1, &mask),
        nullptr);
    line += std::string(" device=") + (grab ? StatusText(grab->status) : "Failed");
    std::free(grab);
  }
  std::free(keyboard);
  std::free(pointer);
  std::puts(line.c_str());
  xcb_disconnect(c);
  return 0;
}

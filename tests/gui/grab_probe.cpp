// A second X client for the lock tests, with its own connection. Modes:
//   grab_probe                 tries the keyboard and pointer grabs on the root window,
//                              prints "keyboard=<status> pointer=<status>" and lets go
//   grab_probe <device id>     the same, then an XInput2 grab of that device: " device=<status>"
//   grab_probe --hold          grabs the keyboard, prints "hold=<status>", keeps it until killed
//   grab_probe --window override|normal
//                              maps a window (override-redirect or not) over the top
//                              left corner, raises it, prints its id, stays until killed
//   grab_probe --top           prints the id of the topmost viewable child of the root
//   grab_probe --create-master <name>
//                              adds an input master pair (as "xinput create-master" does,
//                              after telling the server the XInput2 version it speaks) and
//                              prints the id of its keyboard
//   grab_probe --break-actions prints, a line for each keyboard, its XInput id and the
//                              grab-breaking actions of its XKB map, each with its key
//                              code and index among the key's actions:
//                              "3: ClsGrb@63/4 Ungrab@106/4"
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
// After xcb: Xlib's macros (None, Status) must not meet xcb's names.
#include <X11/XKBlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

void Say(const std::string& ALine) {
  std::puts(ALine.c_str());
  std::fflush(stdout);
}

// Until the test kills it; the connection (and with it every grab and window) ends then.
[[noreturn]] void Stay(xcb_connection_t* AConnection) {
  for (;;) {
    xcb_generic_event_t* event = xcb_wait_for_event(AConnection);
    if (event == nullptr) std::exit(0);
    std::free(event);
  }
}

int TryGrabs(xcb_connection_t* c, xcb_window_t root, const char* ADevice) {
  auto* keyboard = xcb_grab_keyboard_reply(
      c, xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
  auto* pointer = xcb_grab_pointer_reply(
      c,
      xcb_grab_pointer(c, 0, root, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE,
                       XCB_NONE, XCB_CURRENT_TIME),
      nullptr);
  std::string line = std::string("keyboard=") + (keyboard ? StatusText(keyboard->status) : "Failed") +
                     " pointer=" + (pointer ? StatusText(pointer->status) : "Failed");
  if (ADevice != nullptr) {
    auto* version = xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr);
    std::free(version);
    const auto device = static_cast<xcb_input_device_id_t>(std::atoi(ADevice));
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
  Say(line);
  return 0;
}

int Hold(xcb_connection_t* c, xcb_window_t root) {
  auto* keyboard = xcb_grab_keyboard_reply(
      c, xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
  Say(std::string("hold=") + (keyboard ? StatusText(keyboard->status) : "Failed"));
  std::free(keyboard);
  Stay(c);
}

int MapWindow(xcb_connection_t* c, const xcb_screen_t* screen, bool AOverride) {
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {screen->white_pixel, AOverride ? 1u : 0u};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 200, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, window);
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  // A round trip, so the window is on the server before its id is told.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  Say(std::to_string(window));
  Stay(c);
}

int Top(xcb_connection_t* c, xcb_window_t root) {
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (tree == nullptr) {
    Say("Failed");
    return 1;
  }
  const xcb_window_t* children = xcb_query_tree_children(tree);
  xcb_window_t top = XCB_NONE;
  // Bottom to top: the last viewable one is on top.
  for (int i = xcb_query_tree_children_length(tree) - 1; i >= 0 && top == XCB_NONE; --i) {
    auto* attributes =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
    if (attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE) top = children[i];
    std::free(attributes);
  }
  std::free(tree);
  Say(std::to_string(top));
  return 0;
}

int CreateMaster(xcb_connection_t* c, const std::string& AName) {
  std::free(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  // One add-master change: its header, then the name padded to four bytes.
  const std::size_t padded = (AName.size() + 3) / 4 * 4;
  std::string change(8 + padded, '\0');
  const std::uint16_t header[] = {XCB_INPUT_HIERARCHY_CHANGE_TYPE_ADD_MASTER,
                                  static_cast<std::uint16_t>(change.size() / 4),
                                  static_cast<std::uint16_t>(AName.size())};
  std::memcpy(change.data(), header, sizeof header);
  change[6] = 1;  // send core events
  change[7] = 1;  // enabled
  std::memcpy(change.data() + 8, AName.data(), AName.size());
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_input_xi_change_hierarchy_checked(
             c, 1, reinterpret_cast<const xcb_input_hierarchy_change_t*>(change.data())));
  if (error != nullptr) {
    Say("error " + std::to_string(error->error_code));
    std::free(error);
    return 1;
  }
  auto* devices =
      xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL_MASTER), nullptr);
  int id = 0;
  for (auto it = xcb_input_xi_query_device_infos_iterator(devices); devices != nullptr && it.rem > 0;
       xcb_input_xi_device_info_next(&it)) {
    const std::string name(xcb_input_xi_device_info_name(it.data),
                           static_cast<std::size_t>(xcb_input_xi_device_info_name_length(it.data)));
    if (it.data->type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD && name == AName + " keyboard") {
      id = it.data->deviceid;
    }
  }
  std::free(devices);
  Say(std::to_string(id));
  return id > 0 ? 0 : 1;
}

int BreakActions(xcb_connection_t* c) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    Say("no display");
    return 2;
  }
  std::free(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  auto* devices = xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr);
  for (auto it = xcb_input_xi_query_device_infos_iterator(devices); devices != nullptr && it.rem > 0;
       xcb_input_xi_device_info_next(&it)) {
    if (it.data->type != XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD && it.data->type != XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD) {
      continue;
    }
    XkbDescPtr map = XkbGetMap(display, XkbKeySymsMask | XkbKeyActionsMask, it.data->deviceid);
    std::string line = std::to_string(it.data->deviceid) + ":";
    for (int key = map != nullptr ? map->min_key_code : 1; map != nullptr && key <= map->max_key_code; ++key) {
      if (!XkbKeyHasActions(map, key)) continue;
      for (int index = 0; index < XkbKeyNumActions(map, key); ++index) {
        const XkbAction& action = XkbKeyActionsPtr(map, key)[index];
        const std::string data(reinterpret_cast<const char*>(action.any.data),
                               strnlen(reinterpret_cast<const char*>(action.any.data), XkbAnyActionDataSize));
        if (action.type == XkbSA_XFree86Private && (data == "Ungrab" || data == "ClsGrb")) {
          line += " " + data + "@" + std::to_string(key) + "/" + std::to_string(index);
        }
      }
    }
    if (map != nullptr) XkbFreeKeyboard(map, 0, True);
    Say(line);
  }
  std::free(devices);
  XCloseDisplay(display);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) != 0) {
    Say("no display");
    return 2;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const std::string mode = argc > 1 ? argv[1] : "";
  int result = 0;
  if (mode == "--hold") {
    result = Hold(c, screen->root);
  } else if (mode == "--window" && argc > 2) {
    result = MapWindow(c, screen, std::strcmp(argv[2], "override") == 0);
  } else if (mode == "--create-master" && argc > 2) {
    result = CreateMaster(c, argv[2]);
  } else if (mode == "--top") {
    result = Top(c, screen->root);
  } else if (mode == "--break-actions") {
    result = BreakActions(c);
  } else if (mode.rfind("--", 0) == 0) {
    Say("unknown mode " + mode);
    result = 2;
  } else {
    result = TryGrabs(c, screen->root, argc > 1 ? argv[1] : nullptr);
  }
  xcb_disconnect(c);
  return result;
}

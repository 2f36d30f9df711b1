#include "platform/linux/xkb_grab_breaks.h"

#include <X11/XKBlib.h>
// The wire form of XKB events, as they come from the connection.
#include <X11/extensions/XKBproto.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <set>

namespace kestrum::platform {

namespace {

struct TFreeMap {
  void operator()(XkbDescPtr AMap) const { XkbFreeKeyboard(AMap, 0, True); }
};
using TMap = std::unique_ptr<XkbDescRec, TFreeMap>;

// The key symbols (for the number of actions of each key) and the actions of a keyboard.
TMap ReadMap(Display* ADisplay, unsigned ADevice) {
  return TMap(XkbGetMap(ADisplay, XkbKeySymsMask | XkbKeyActionsMask, ADevice));
}

constexpr char kMarker = '!';

// The server reads a private action's data as a string of at most seven
// characters and ignores its case: "Ungrab" or "ClsGrb" for a break action,
// nullptr for any other. So a break action's seventh byte is always zero, and its
// marker ("!Ungrab", which the server passes over) holds all of it.
const char* BreakName(const char* AData) {
  if (strcasecmp(AData, "Ungrab") == 0) return "Ungrab";
  if (strcasecmp(AData, "ClsGrb") == 0) return "ClsGrb";
  return nullptr;
}

// The name of the break action that AAction is (ATaken false) or that it is the
// marker of (ATaken true); nullptr for anything else.
const char* ActionName(const XkbAction& AAction, bool ATaken) {
  if (AAction.type != XkbSA_XFree86Private) return nullptr;
  char data[XkbAnyActionDataSize + 1] = {};
  std::memcpy(data, AAction.any.data, XkbAnyActionDataSize);
  if (!ATaken) return BreakName(data);
  return data[0] == kMarker ? BreakName(data + 1) : nullptr;
}

void Mark(XkbAction& AAction) {
  unsigned char* data = AAction.any.data;
  std::memmove(data + 1, data, XkbAnyActionDataSize - 1);
  data[0] = kMarker;
}

void Unmark(XkbAction& AAction) {
  unsigned char* data = AAction.any.data;
  std::memmove(data, data + 1, XkbAnyActionDataSize - 1);
  data[XkbAnyActionDataSize - 1] = 0;
}

// Each action of the map that is a break action (ATaken false) or the marker of one.
template <typename TVisit>
void ForEach(XkbDescPtr AMap, bool ATaken, TVisit AVisit) {
  for (int key = AMap->min_key_code; key <= AMap->max_key_code; ++key) {
    if (!XkbKeyHasActions(AMap, key)) continue;
    XkbAction* actions = XkbKeyActionsPtr(AMap, key);
    for (int index = 0; index < XkbKeyNumActions(AMap, key); ++index) {
      if (const char* name = ActionName(actions[index], ATaken); name != nullptr) AVisit(key, name, actions[index]);
    }
  }
}

// The key's first symbol (KP_Divide) says more in a log than its code.
std::string KeyName(XkbDescPtr AMap, int AKey) {
  const char* name = XkbKeyNumSyms(AMap, AKey) > 0 ? XKeysymToString(XkbKeySymsPtr(AMap, AKey)[0]) : nullptr;
  return name != nullptr ? name : "key " + std::to_string(AKey);
}

// Sends the actions of one key only: the server copies them to the keyboards it
// keeps in step with this one (a master's slaves), and a wider range would
// overwrite keys in which those differ.
void WriteKey(Display* ADisplay, XkbDescPtr AMap, int AKey) {
  XkbMapChangesRec changes{};
  changes.changed = XkbKeyActionsMask;
  changes.first_key_act = static_cast<KeyCode>(AKey);
  changes.num_key_acts = 1;
  XkbChangeMap(ADisplay, AMap, &changes);
}

}  // namespace

TXkbGrabBreaks::TXkbGrabBreaks(void* ADisplay) : FDisplay(ADisplay) {
  if (FDisplay == nullptr) return;
  int opcode = 0;
  int eventBase = 0;
  int errorBase = 0;
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  if (XkbQueryExtension(static_cast<Display*>(FDisplay), &opcode, &eventBase, &errorBase, &major, &minor)) {
    FEventBase = eventBase;
  }
}

std::vector<std::string> TXkbGrabBreaks::Remove(const std::vector<int>& ADevices, std::string& AError) {
  return Run(TPass::Remove, ADevices, AError);
}

std::vector<std::string> TXkbGrabBreaks::Restore(const std::vector<int>& ADevices, std::string& AError) {
  return Run(TPass::Restore, ADevices, AError);
}

std::vector<std::string> TXkbGrabBreaks::Run(TPass APass, const std::vector<int>& ADevices, std::string& AError) {
  AError.clear();
  std::vector<std::string> done;
  if (!Available()) return done;
  auto* display = static_cast<Display*>(FDisplay);
  const bool removing = APass == TPass::Remove;
  const std::vector<unsigned> devices = ADevices.empty() ? std::vector<unsigned>{XkbUseCoreKbd}
                                                        : std::vector<unsigned>(ADevices.begin(), ADevices.end());
  std::vector<unsigned> written;
  for (const unsigned device : devices) {
    if (removing) {
      // Added to what the toolkit selects on this connection, never in its place.
      constexpr unsigned long kMapParts = XkbKeySymsMask | XkbKeyActionsMask;
      XkbSelectEventDetails(display, device, XkbMapNotify, kMapParts, kMapParts);
      XkbSelectEventDetails(display, device, XkbNewKeyboardNotify, XkbAllNewKeyboardEventsMask,
                            XkbAllNewKeyboardEventsMask);
    }
    // A device that is gone, or has no keys, has no map. A read follows the
    // changes sent before it: a slave already changed with its master has nothing left.
    const TMap map = ReadMap(display, device);
    if (!map) continue;
    std::set<int> keys;
    ForEach(map.get(), !removing, [&](int AKey, const char* AName, XkbAction& AAction) {
      removing ? Mark(AAction) : Unmark(AAction);
      done.push_back(std::string(AName) + " on " + KeyName(map.get(), AKey) + " (keyboard " +
                     std::to_string(map->device_spec) + ")");
      keys.insert(AKey);
    });
    for (const int key : keys) WriteKey(display, map.get(), key);
    if (!keys.empty()) written.push_back(static_cast<unsigned>(map->device_spec));
  }
  // Read back: the server refuses a change for all when one keyboard it keeps in
  // step with the one changed has that key with another number of actions.
  for (const unsigned device : written) {
    const TMap map = ReadMap(display, device);
    if (!map) continue;
    int left = 0;
    ForEach(map.get(), !removing, [&](int, const char*, XkbAction&) { ++left; });
    if (left > 0) {
      AError += std::string(AError.empty() ? "" : ", ") + "keyboard " + std::to_string(map->device_spec) + " has " +
                std::to_string(left) + " left";
    }
  }
  XFlush(display);
  return done;
}

bool TXkbGrabBreaks::IsMapChange(const void* AEvent) const {
  if (!Available() || AEvent == nullptr) return false;
  // Every X event starts with its type; an XKB event then has its own kind.
  const auto* event = static_cast<const xkbAnyEvent*>(AEvent);
  const int type = event->type & 0x7f;
  if (type == MappingNotify) return true;
  return type == FEventBase && (event->xkbType == XkbMapNotify || event->xkbType == XkbNewKeyboardNotify);
}

}  // namespace kestrum::platform

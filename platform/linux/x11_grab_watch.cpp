/*
 * While the screen lock is held, watches every other X client for grabs of the keyboard or pointer
 * and for key or button actions that break grabs. A separate recording connection uses the RECORD
 * extension to gather this, and Process must be called when Descriptor is readable. Offending
 * clients are killed through a third, xcb connection. The lock calls SetHeld around its hold and
 * EndGrabbers once it has lost its grab. TakeEnded then yields the clients that were killed and
 * why. A broken connection closes the watch; Open may be called again.
 */
#include "platform/x11_grab_watch.h"

#include <xcb/xcb.h>
// After xcb: Xlib's macros (None, Status) must not meet xcb's names.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/record.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

namespace kestrum::platform {

namespace {

constexpr std::uint8_t kGrabPointer = 26;
constexpr std::uint8_t kGrabKeyboard = 31;
// XInput2's XIGrabDevice; XKB's SetMap and SetDeviceInfo (key and button actions).
constexpr std::uint8_t kXIGrabDevice = 51;
constexpr std::uint8_t kXkbSetMap = 9;
constexpr std::uint8_t kXkbSetDeviceInfo = 25;
// The records of a client ended a moment ago may still be on their way.
constexpr std::chrono::seconds kEndedMemory{5};

// An action is 8 bytes, its type first: the private type with the data the server
// acts on. Sought anywhere in the request: whatever else a request carries,
// seven such bytes in a row are no accident.
bool CarriesBreakAction(const unsigned char* AData, std::size_t ALength) {
  for (const std::string_view name : {std::string_view("Ungrab"), std::string_view("ClsGrb")}) {
    // Both the type byte and the name must fit inside the request. For a length of 8 and the
    // six-byte "Ungrab", i runs only from 0 to 1.
    for (std::size_t i = 0; i + 1 + name.size() <= ALength; ++i) {
      if (AData[i] == XkbSA_XFree86Private && std::memcmp(AData + i + 1, name.data(), name.size()) == 0) return true;
    }
  }
  return false;
}

}  // namespace

struct TX11GrabWatch::TState {
  Display* Source = nullptr;
  std::uint32_t OwnBase = 0;
  Display* Data = nullptr;
  xcb_connection_t* Killer = nullptr;
  XRecordContext Context = 0;
  bool Broken = false;
  int InputMajor = -1;
  int XkbMajor = -1;
  bool Held = false;
  std::vector<std::uint32_t> Grabbers;
  std::vector<TEnded> Ended;
  std::map<std::uint32_t, std::chrono::steady_clock::time_point> RecentlyEnded;

  void End(std::uint32_t AClient, const std::string& AWhy) {
    const auto now = std::chrono::steady_clock::now();
    // Entries older than kEndedMemory are dropped first, so a client id is remembered for five
    // seconds and then may be ended again.
    std::erase_if(RecentlyEnded, [&](const auto& AItem) { return now - AItem.second > kEndedMemory; });
    // A client ended moments ago is not killed or listed twice, even if more of its records
    // arrive.
    if (RecentlyEnded.count(AClient) > 0 || Killer == nullptr) return;
    RecentlyEnded[AClient] = now;
    xcb_kill_client(Killer, AClient);
    // Done before the lock grabs again: a round trip.
    std::free(xcb_get_input_focus_reply(Killer, xcb_get_input_focus(Killer), nullptr));
    // The client is also removed from Grabbers so that EndGrabbers' loop does not meet it a second
    // time.
    std::erase(Grabbers, AClient);
    Ended.push_back({AClient, AWhy});
  }

  void Record(const XRecordInterceptData& AData) {
    // RECORD reports each client by its resource-id base; the lock's own base is compared with
    // OwnBase.
    const auto client = static_cast<std::uint32_t>(AData.id_base);
    if (AData.category == XRecordClientDied) {
      std::erase(Grabbers, client);
      return;
    }
    if (AData.category != XRecordFromClient || AData.data == nullptr || AData.data_len == 0) return;
    if (client == OwnBase || !Held) return;
    const unsigned char* request = AData.data;
    // data_len counts 4-byte units.
    const std::size_t length = AData.data_len * 4;
    const int major = request[0];
    // The minor opcode is read only when a second byte exists; -1 matches no extension request.
    const int minor = length > 1 ? request[1] : -1;
    // A request counts as a grab if it is one of the two core grabs or an XInput2 device grab. A
    // client is listed once however many grabs it sends.
    const bool grab = major == kGrabPointer || major == kGrabKeyboard || (major == InputMajor && minor == kXIGrabDevice);
    if (grab) {
      if (std::find(Grabbers.begin(), Grabbers.end(), client) == Grabbers.end()) Grabbers.push_back(client);
    } else if (major == XkbMajor && (minor == kXkbSetMap || minor == kXkbSetDeviceInfo) &&
               CarriesBreakAction(request, length)) {
      End(client, "it put a grab-breaking action on a key or button");
    }
  }
};

namespace {

void Intercept(XPointer AClosure, XRecordInterceptData* AData) {
  if (AData == nullptr) return;
  reinterpret_cast<TX11GrabWatch::TState*>(AClosure)->Record(*AData);
  // The intercepted data is freed here, after Record has used it.
  XRecordFreeData(AData);
}

// A watch connection that breaks (a client may end it) ends the watch, never the program.
void Broke(Display*, void* AState) { static_cast<TX11GrabWatch::TState*>(AState)->Broken = true; }

}  // namespace

TX11GrabWatch::TX11GrabWatch(void* ADisplay, std::uint32_t AOwnClient) : FState(std::make_unique<TState>()) {
  FState->Source = static_cast<Display*>(ADisplay);
  FState->OwnBase = AOwnClient;
  if (FState->Source == nullptr) {
    FError = "no X11 display";
    return;
  }
  Open();
}

TX11GrabWatch::~TX11GrabWatch() { Close(); }

bool TX11GrabWatch::Available() const { return FState->Data != nullptr && !FState->Broken; }

int TX11GrabWatch::Descriptor() const { return Available() ? ConnectionNumber(FState->Data) : -1; }

void TX11GrabWatch::Close() {
  TState& s = *FState;
  if (s.Data != nullptr) XCloseDisplay(s.Data);
  s.Data = nullptr;
  s.Context = 0;
  if (s.Killer != nullptr) xcb_disconnect(s.Killer);
  s.Killer = nullptr;
  s.Broken = false;
}

bool TX11GrabWatch::Open() {
  TState& s = *FState;
  // Close first so that Open also works as a reopen after the watch broke.
  Close();
  FError.clear();
  if (s.Source == nullptr) {
    FError = "no X11 display";
    return false;
  }
  const char* name = DisplayString(s.Source);
  // Recording takes a connection of its own, and kills go through a separate xcb connection; both
  // reach the same display by name.
  s.Data = XOpenDisplay(name);
  s.Killer = xcb_connect(name, nullptr);
  if (s.Data == nullptr || xcb_connection_has_error(s.Killer) != 0) {
    FError = std::string("the display ") + name + " could not be opened again";
    Close();
    return false;
  }
  // An I/O error on the recording connection only sets Broken, which Process then turns into a
  // closed watch.
  XSetIOErrorExitHandler(s.Data, Broke, &s);
  int opcode = 0;
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  if (!XQueryExtension(s.Data, "RECORD", &opcode, &event, &error) || !XRecordQueryVersion(s.Data, &major, &minor)) {
    FError = "the X server has no RECORD extension";
    Close();
    return false;
  }
  s.InputMajor = XQueryExtension(s.Data, "XInputExtension", &opcode, &event, &error) ? opcode : -1;
  s.XkbMajor = XQueryExtension(s.Data, "XKEYBOARD", &opcode, &event, &error) ? opcode : -1;

  std::vector<XRecordRange*> ranges;
  XRecordRange* core = XRecordAllocRange();
  // The core range also asks for client-died notices, so clients that go away leave Grabbers.
  core->core_requests = {kGrabPointer, kGrabKeyboard};
  core->client_died = True;
  ranges.push_back(core);
  if (s.InputMajor >= 0) {
    XRecordRange* input = XRecordAllocRange();
    input->ext_requests.ext_major = {static_cast<unsigned char>(s.InputMajor), static_cast<unsigned char>(s.InputMajor)};
    input->ext_requests.ext_minor = {kXIGrabDevice, kXIGrabDevice};
    ranges.push_back(input);
  }
  if (s.XkbMajor >= 0) {
    XRecordRange* xkb = XRecordAllocRange();
    xkb->ext_requests.ext_major = {static_cast<unsigned char>(s.XkbMajor), static_cast<unsigned char>(s.XkbMajor)};
    // One range covers every minor opcode from SetMap to SetDeviceInfo; Record then keeps only
    // those two.
    xkb->ext_requests.ext_minor = {kXkbSetMap, kXkbSetDeviceInfo};
    ranges.push_back(xkb);
  }
  XRecordClientSpec clients = XRecordAllClients;
  s.Context = XRecordCreateContext(s.Data, 0, &clients, 1, ranges.data(), static_cast<int>(ranges.size()));
  // Once the context exists, the ranges are no longer needed and are freed.
  for (XRecordRange* range : ranges) XFree(range);
  // XSync makes any error from creating the context arrive (and set Broken) before recording is
  // enabled.
  XSync(s.Data, False);
  if (s.Context == 0 || s.Broken || !XRecordEnableContextAsync(s.Data, s.Context, Intercept, reinterpret_cast<XPointer>(&s))) {
    FError = "the X server's RECORD extension refused to record";
    Close();
    return false;
  }
  XFlush(s.Data);
  return true;
}

void TX11GrabWatch::SetHeld(bool AHeld) {
  FState->Held = AHeld;
  // Grabs seen while the lock is not held matter to nobody, so the list is emptied.
  if (!AHeld) FState->Grabbers.clear();
}

void TX11GrabWatch::Process() {
  TState& s = *FState;
  if (s.Data == nullptr) return;
  // Delivers pending records through Intercept. A break found there sets Broken, which is checked
  // just below.
  if (!s.Broken) XRecordProcessReplies(s.Data);
  if (s.Broken) {
    Close();
    FError = "the connection of the grab watch was closed";
  }
}

// Once the lock holds its grab again, grabs recorded before that are forgotten.
void TX11GrabWatch::GrabHeld() { FState->Grabbers.clear(); }

bool TX11GrabWatch::EndGrabbers() {
  TState& s = *FState;
  // Pending records are read first, so that grabs made just before the loss are counted.
  Process();
  if (!s.Held) return false;
  // A copy is iterated because End erases the client from s.Grabbers.
  const auto grabbers = s.Grabbers;
  const std::size_t before = s.Ended.size();
  for (const std::uint32_t client : grabbers) s.End(client, "it took the keyboard or mouse from the lock");
  s.Grabbers.clear();
  // True only if at least one client was actually ended now; clients ended in the last five
  // seconds are not counted again.
  return s.Ended.size() > before;
}

std::vector<TX11GrabWatch::TEnded> TX11GrabWatch::TakeEnded() {
  std::vector<TEnded> ended;
  // The swap hands over the list and leaves it empty for the next ends.
  ended.swap(FState->Ended);
  return ended;
}

}  // namespace kestrum::platform

#pragma once
// The grab-breaking actions of an X display's keyboard maps: the server's private
// actions "Ungrab" and "ClsGrb", which end every grab of every client (any client
// can put them on keys: `setxkbmap -option grab:break_actions` gives
// Ctrl+Alt+KP_Divide and Ctrl+Alt+KP_Multiply). The lock takes them out of the map
// of each keyboard while it holds input and puts them back afterwards. Works
// through Xlib's XKB client library on the toolkit's own Display, so the events of
// a later map change arrive with the lock's other events.
//
// A break action taken out is replaced by a private action that no server acts
// on, "!Ungrab" or "!ClsGrb": the map itself keeps what to put back. So a lock
// that ends while input is held (killed, or its connection closed by a client)
// leaves its successor what to restore, and a key that a client redefines
// meanwhile simply has no marker left: the client's definition stands.
#include <string>
#include <vector>

namespace kestrum::platform {

class TXkbGrabBreaks {
 public:
  // ADisplay: an Xlib Display, not owned; nullptr, or a display without XKB,
  // gives an object that leaves every map alone.
  explicit TXkbGrabBreaks(void* ADisplay);
  TXkbGrabBreaks(const TXkbGrabBreaks&) = delete;
  TXkbGrabBreaks& operator=(const TXkbGrabBreaks&) = delete;

  bool Available() const { return FEventBase >= 0; }
  // ADevices: the XInput ids of the keyboards, masters first (a change of a
  // master's map reaches its slaves); empty: the core keyboard.
  // Takes every break action out of their maps, and asks for the events of later
  // changes of those maps. Returns what it took, one line each ("Ungrab on
  // KP_Divide (keyboard 3)"); AError names the keyboards that still have some.
  std::vector<std::string> Remove(const std::vector<int>& ADevices, std::string& AError);
  // Puts back every break action taken out, by this object or an earlier one.
  std::vector<std::string> Restore(const std::vector<int>& ADevices, std::string& AError);
  // Whether an event of the Display's connection (an xcb_generic_event_t) tells
  // of a changed keyboard map: an XKB map or new-keyboard event, a core MappingNotify.
  bool IsMapChange(const void* AEvent) const;

 private:
  enum class TPass { Remove, Restore };
  std::vector<std::string> Run(TPass APass, const std::vector<int>& ADevices, std::string& AError);

  void* FDisplay;
  int FEventBase = -1;
};

}  // namespace kestrum::platform

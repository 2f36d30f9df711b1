#pragma once
// Holds an X11 display for the lock screen: keyboard and pointer of every input
// master grabbed on the root window, owner events on, on the GUI toolkit's own
// connection (so the lock's own windows still get their input and nobody else
// does), the keyboard maps without their grab-breaking actions, and the events
// that tell the lock to grab, map, raise or clean the maps again.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrum::platform {

struct TRootSize {
  int Width = 0;
  int Height = 0;
};

class TXkbGrabBreaks;

class TX11ScreenLock {
 public:
  // What a pass over the keyboard maps did: one line per action taken out or put
  // back ("Ungrab on KP_Divide (keyboard 3)"), and what failed (empty: nothing).
  struct TKeyMapChange {
    std::vector<std::string> Actions;
    std::string Error;
  };

  // What an event means for the lock.
  enum TEventEffect : unsigned {
    eeNone = 0,
    eeGrabLost = 1,        // a grab was broken: grab again
    eeRootResized = 2,     // the root window changed size: fit the cover again
    eeRestack = 4,         // another client's window was mapped or restacked: raise
    eeCoverUnmapped = 8,   // the cover was unmapped by someone else: map it again
    eeKeyMapChanged = 16,  // a keyboard map changed: take the break actions out again
    eeCoverDestroyed = 32,   // the cover window was destroyed: make it anew
    eeCoverReparented = 64,  // the cover was put into another client's window: back to the root
  };

  // The cover as the server sees it.
  struct TCoverState {
    bool Exists = false;
    bool ParentIsRoot = false;
    bool Viewable = false;
    bool RootSized = false;
    // No window of another client that shows anything is above it (the server's
    // own, as a compositor's overlay, do not count).
    bool OnTop = false;
    bool Holds() const { return Exists && ParentIsRoot && Viewable && RootSized && OnTop; }
    // What is wrong, for the log: "not viewable, not on top"; empty when it holds.
    std::string Faults() const;
  };

  // AConnection: the toolkit's xcb connection, not owned; nullptr gives an
  // object that never holds anything (no X11 display). ADisplay: the Xlib
  // Display of that same connection, for the keyboard maps; nullptr leaves them alone.
  TX11ScreenLock(void* AConnection, void* ADisplay);
  ~TX11ScreenLock();
  TX11ScreenLock(const TX11ScreenLock&) = delete;
  TX11ScreenLock& operator=(const TX11ScreenLock&) = delete;

  bool Available() const;
  // The resource base of the toolkit's connection: the lock's own client.
  std::uint32_t OwnClient() const;
  // Grabs (or grabs again, without a gap) the keyboard and pointer of every master
  // device. True only when every grab succeeded; AError names the ones that failed.
  bool Grab(std::string& AError);
  void Ungrab();
  bool Grabbed() const { return FGrabbed; }

  // The grab-breaking actions of the keyboard maps ("Ungrab", "ClsGrb"): any client
  // can put them on keys, and a key with one ends every grab. Taken out of the map
  // of every keyboard (masters and slaves) before input is held and after each map
  // change while it is; put back when input is released (also when this object
  // ends with them out), except on keys a client has redefined meanwhile. What is
  // taken out stays recorded in the maps, so restoring also puts back what an
  // earlier StationDesk, ended while locked, took out.
  TKeyMapChange RemoveGrabBreaks();
  TKeyMapChange RestoreGrabBreaks();

  TRootSize RootSize() const;
  // Raises AWindow to the top, then each of AAbove over it in order.
  void Raise(std::uint32_t AWindow, const std::vector<std::uint32_t>& AAbove);
  // Maps the window when it is not mapped; true when it had to.
  bool EnsureMapped(std::uint32_t AWindow);
  // The cover, whose unmapping, destruction and reparenting are reported.
  void SetCover(std::uint32_t AWindow) { FCover = AWindow; }
  std::uint32_t Cover() const { return FCover; }
  TCoverState CoverState(std::uint32_t AWindow) const;
  // Places the window over the whole root window.
  void FitToRoot(std::uint32_t AWindow);
  // Puts the window back on the root, at the top left corner, and maps it.
  void ReparentToRoot(std::uint32_t AWindow);
  // What an event from the toolkit's connection (an xcb_generic_event_t) means.
  unsigned Interpret(const void* AEvent) const;
  void Flush();

 private:
  struct TState;
  std::unique_ptr<TState> FState;
  std::unique_ptr<TXkbGrabBreaks> FGrabBreaks;
  bool FGrabbed = false;
  bool FGrabBreaksOut = false;
  std::uint32_t FCover = 0;
};

}  // namespace kestrum::platform

#pragma once
// Holds an X11 display for the lock screen: keyboard and pointer of every input
// master grabbed on the root window, owner events on, on the GUI toolkit's own
// connection (so the lock's own windows still get their input and nobody else
// does), and the events that tell the lock to grab, map or raise again.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrum::platform {

struct TRootSize {
  int Width = 0;
  int Height = 0;
};

class TX11ScreenLock {
 public:
  // What an event means for the lock.
  enum TEventEffect : unsigned {
    eeNone = 0,
    eeGrabLost = 1,        // a grab was broken: grab again
    eeRootResized = 2,     // the root window changed size: fit the cover again
    eeRestack = 4,         // another client's window was mapped or restacked: raise
    eeCoverUnmapped = 8,   // the cover was unmapped by someone else: map it again
  };

  // AConnection: the toolkit's xcb connection, not owned; nullptr gives an
  // object that never holds anything (no X11 display).
  explicit TX11ScreenLock(void* AConnection);
  ~TX11ScreenLock();
  TX11ScreenLock(const TX11ScreenLock&) = delete;
  TX11ScreenLock& operator=(const TX11ScreenLock&) = delete;

  bool Available() const;
  // Grabs (or grabs again, without a gap) the keyboard and pointer of every master
  // device. True only when every grab succeeded; AError names the ones that failed.
  bool Grab(std::string& AError);
  void Ungrab();
  bool Grabbed() const { return FGrabbed; }

  TRootSize RootSize() const;
  // Raises AWindow to the top, then each of AAbove over it in order.
  void Raise(std::uint32_t AWindow, const std::vector<std::uint32_t>& AAbove);
  // Maps the window when it is not mapped; true when it had to.
  bool EnsureMapped(std::uint32_t AWindow);
  // The cover, whose unmapping is reported.
  void SetCover(std::uint32_t AWindow) { FCover = AWindow; }
  // What an event from the toolkit's connection (an xcb_generic_event_t) means.
  unsigned Interpret(const void* AEvent) const;
  void Flush();

 private:
  struct TState;
  std::unique_ptr<TState> FState;
  bool FGrabbed = false;
  std::uint32_t FCover = 0;
};

}  // namespace kestrum::platform

#pragma once
// Who takes the keyboard and mouse from the lock. X11 names no grab holder (the
// grab window may be the root, the focus any client's), so the server's RECORD
// extension reports, on connections of this watch's own, each client's requests
// that can take input from a lock: core and XInput2 grabs, and XKB map and device
// changes that could put a grab-breaking action ("Ungrab", "ClsGrb") on a key or
// button. While input is held, a client that puts such an action on a key is
// ended at once; one that asked for a grab is ended when the lock finds its own
// grab gone. Every client ended is told, with why, for the lock to report.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrum::platform {

class TX11GrabWatch {
 public:
  struct TEnded {
    // The client's resource base, as X names it.
    std::uint32_t Client = 0;
    std::string Why;
  };

  // ADisplay: the toolkit's Xlib Display, not owned: the display to watch;
  // nullptr gives a watch that sees nothing. AOwnClient: the lock's own client
  // (its resource base), whose requests are its own business.
  TX11GrabWatch(void* ADisplay, std::uint32_t AOwnClient);
  ~TX11GrabWatch();
  TX11GrabWatch(const TX11GrabWatch&) = delete;
  TX11GrabWatch& operator=(const TX11GrabWatch&) = delete;

  // RECORD runs; otherwise Error() says why (once lost, Open() tries again).
  bool Available() const;
  const std::string& Error() const { return FError; }
  // Opens the watch's connections (again, after they broke); false and Error() when it cannot.
  bool Open();
  // The connection whose readable data Process() reads; -1 without one.
  int Descriptor() const;

  // Whether the lock holds input now: only then are clients ended.
  void SetHeld(bool AHeld);
  // Reads what the server has recorded so far, without waiting.
  void Process();
  // The lock's grab is in place: grabs asked for until now failed against it.
  void GrabHeld();
  // The lock could not grab: every client that asked for a grab since it last
  // held is ended. True when one was (the lock may grab again at once).
  bool EndGrabbers();
  // The clients ended since the last call.
  std::vector<TEnded> TakeEnded();

  // The backend's own, reached by the server's callbacks.
  struct TState;

 private:
  void Close();

  std::unique_ptr<TState> FState;
  std::string FError;
};

}  // namespace kestrum::platform

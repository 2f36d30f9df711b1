#pragma once
// A second X client that asks, as often as the measure needs, whether another
// client holds keyboard and pointer: it tries both grabs on the root window and
// lets go at once of what it got. One connection for the whole run, so a look
// costs a round trip, not a program's start (the grab probe's).
#include <string>

struct xcb_connection_t;

namespace kestrum::bench {

class TGrabWatch {
 public:
  // Raises std::runtime_error when the display cannot be reached.
  TGrabWatch(const std::string& ADisplay, const std::string& AAuthorityFile);
  ~TGrabWatch();
  TGrabWatch(const TGrabWatch&) = delete;
  TGrabWatch& operator=(const TGrabWatch&) = delete;

  // Both grabs failed with AlreadyGrabbed.
  bool Held();

 private:
  xcb_connection_t* FConnection = nullptr;
  unsigned FRoot = 0;
};

}  // namespace kestrum::bench

#pragma once
// The countdown notifier's window: the time left of a limited session, counted
// down on the steady clock from the seconds the service gave at the start, in
// the window and in its title (so a minimised window still shows it). It
// closes when the service's pipe hangs up (the limit was stopped, or the
// service ended); it never takes the keyboard from the user's work.
#include <cstdint>
#include <string>

#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <QWidget>

namespace kestrum {

// "H:MM:SS", or "M:SS" under an hour; negative counts as 0.
std::string CountdownText(std::int64_t ASeconds);

class TCountdownWindow : public QWidget {
 public:
  static constexpr const char* kTitle = "Session time left";

  // AHeldDescriptor: the reading end of the service's pipe.
  TCountdownWindow(std::int64_t ASeconds, int AHeldDescriptor);

 private:
  void Tick();

  const std::int64_t FSeconds;
  const int FHeldDescriptor;
  QElapsedTimer FElapsed;
  QLabel* FTime = nullptr;
  QTimer FTimer;
};

}  // namespace kestrum

#pragma once
// The inactivity watch: once a second, on the GUI thread, the display's idle
// time against the settings' inactivity and warning times; shows the countdown
// and, at the end of the inactivity time, asks the service for the idle action
// (the service chooses it from its own settings). Runs only while an
// inactivity time is set.
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/desktop.h"
#include "uimodule/inactivity_rule.h"

namespace kestrum {

class TLogoffWaitForm;
class TMainApplication;

class TInactivityThread {
 public:
  static constexpr std::chrono::milliseconds kPassInterval{1000};
  // After the idle action was asked for, the passes rest this long.
  static constexpr int kRestPasses = 10;
  using TNow = std::function<std::chrono::system_clock::time_point()>;

  TInactivityThread(TMainApplication& AApplication, platform::IDesktop& ADesktop, TLogoffWaitForm& AForm,
                    TNow ANow = {});

  // Follows the settings: running while an inactivity time is set, else
  // stopped with its countdown closed.
  void Resume();
  void Suspend();
  bool Running() const { return FTimer.isActive(); }
  // One pass of the watch (the timer's); public for the tests.
  void Pass();
  void CloseFormSync();

  long long _remainingTime = 0;

 private:
  TInactivityInputs Inputs();

  TMainApplication& FApplication;
  platform::IDesktop& FDesktop;
  TLogoffWaitForm& FForm;
  TNow FNow;
  QTimer FTimer;
  int FPassCount = 0;
  int FRest = 0;
  bool FActing = false;
  bool FNoIdleSourceReported = false;
};

}  // namespace kestrum

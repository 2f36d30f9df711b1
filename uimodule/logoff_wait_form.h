#pragma once
// "Idle Session Timeout": the countdown the inactivity watch shows before the
// idle action, on top of the desktop, with the action's text and the time left.
#include <QLabel>
#include <QString>
#include <QWidget>

#include "common/station_action.h"

namespace kestrum {

// "%d:%2.2d" (minutes, seconds); a negative time shows "0:00".
QString CountdownText(long long ASeconds);
// The countdown's sentence for the idle action.
QString CountdownSentence(TStationAction AAction);

class TLogoffWaitForm : public QWidget {
 public:
  static constexpr int kWidth = 284;
  static constexpr int kHeight = 82;

  TLogoffWaitForm();

  void SetAction(TStationAction AAction);
  void ShowTime(long long ATime);
  // Shows it centred and on top, if it was hidden.
  void ShowOnTop();

 private:
  QLabel* FText;
  QLabel* TimeLabel;
};

}  // namespace kestrum

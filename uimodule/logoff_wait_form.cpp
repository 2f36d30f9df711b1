/*
 * Builds the fixed-size countdown window: a warning icon, a wrapped sentence naming the pending
 * action and a large time label. It also formats the remaining seconds as minutes and seconds. The
 * window starts hidden with the log-off sentence; SetAction changes the sentence and ShowTime the
 * time. ShowOnTop centres the window only when it comes out of hiding, so later calls leave its
 * position alone.
 */
#include "uimodule/logoff_wait_form.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>

#include <fmt/format.h>

namespace kestrum {

// 125 seconds gives "2:05". 3600 gives "60:00" because minutes never roll into hours. -3 gives
// "0:00".
QString CountdownText(long long ASeconds) {
  const long long seconds = ASeconds < 0 ? 0 : ASeconds;
  return QString::fromStdString(fmt::format("{}:{:02}", seconds / 60, seconds % 60));
}

// Logoff breaks out to the sentence after the switch, and any value not listed gets that same
// sentence.
QString CountdownSentence(TStationAction AAction) {
  switch (AAction) {
    case TStationAction::Restart:
      return "Kestrum will restart your computer automatically in";
    case TStationAction::Shutdown:
      return "Kestrum will shutdown your computer automatically in";
    case TStationAction::Logoff:
      break;
  }
  return "Kestrum will log off your session automatically in";
}

TLogoffWaitForm::TLogoffWaitForm()
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::MSWindowsFixedSizeDialogHint) {
  setObjectName("LogoffWaitForm");
  setWindowTitle("Idle Session Timeout");
  QFont font("Tahoma");
  font.setPointSize(8);
  setFont(font);
  // The icon and labels below use fixed coordinates inside this 284 by 82 area.
  setFixedSize(kWidth, kHeight);
  auto* icon = new QLabel(this);
  icon->setObjectName("Image1");
  icon->setGeometry(12, 12, 32, 32);
  icon->setPixmap(QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
  FText = new QLabel(this);
  FText->setObjectName("Label1");
  FText->setGeometry(56, 8, kWidth - 64, 34);
  FText->setWordWrap(true);
  TimeLabel = new QLabel(this);
  TimeLabel->setObjectName("TimeLabel");
  TimeLabel->setGeometry(56, 42, kWidth - 64, 32);
  QFont large = font;
  large.setPointSize(16);
  TimeLabel->setFont(large);
  // The sentence is set before hiding, so the window never appears with an empty sentence.
  SetAction(TStationAction::Logoff);
  hide();
}

void TLogoffWaitForm::SetAction(TStationAction AAction) { FText->setText(CountdownSentence(AAction)); }

void TLogoffWaitForm::ShowTime(long long ATime) {
  TimeLabel->setText(CountdownText(ATime));
  // The accessible name follows the visible time, so accessibility tools read the current value.
  TimeLabel->setAccessibleName(TimeLabel->text());
}

void TLogoffWaitForm::ShowOnTop() {
  // Centring happens only on the hidden-to-shown step; raise() runs on every call to bring an
  // already shown window back to the top.
  if (isHidden()) {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      move(screen->geometry().center() - QPoint(kWidth / 2, kHeight / 2));
    }
    show();
  }
  raise();
}

}  // namespace kestrum

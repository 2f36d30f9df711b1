#pragma once
// The emergency message dialog: the small logo, the title, the body and the
// "I Acknowledge" button, on a child window of the lock form, so that it sits
// above the cover and takes keys and clicks inside the lock's grabs. It shows
// the head of the desktop locker's queue; the button, Esc and the expiry timer
// hand the message back to the locker, which puts the next one on it at once.
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace kestrum {

class TDesktopLocker;
class TMessageInfo;

// The box of the body in pixels: as measured word-wrapped into kMaxTextWidth,
// at least 280 × 80 and at most AMaxHeight high.
QSize EmergencyTextBox(QSize AMeasured, int AMaxHeight);

class TEmergencyMessageForm : public QWidget {
 public:
  static constexpr int kTimerInterval = 10000;
  static constexpr int kMaxTextWidth = 640;
  static constexpr int kButtonWidth = 192;
  static constexpr int kButtonHeight = 24;

  TEmergencyMessageForm(TDesktopLocker& ALocker, QWidget* AParent);

  // Shows the dialog if it is hidden, raises it and gives it the keyboard.
  void ShowOnTop();
  // Puts a message on the dialog: caption, text, size and place.
  void ShowMessage(const TMessageInfo& AMessage);
  // The button and Esc (which the lock form catches wherever the focus is): the
  // message on screen is acknowledged.
  void Acknowledge();

  const QString& MessageText() const { return FMessageText; }
  const QString& Caption() const { return FCaption; }

 protected:
  void showEvent(QShowEvent* AEvent) override;
  void hideEvent(QHideEvent* AEvent) override;
  void paintEvent(QPaintEvent* AEvent) override;

 private:
  class TTextArea;

  void LayOut(QSize ATextBox);

  TDesktopLocker& FLocker;
  QString FMessageText;
  QString FCaption;
  QFont FTextFont;
  QLabel* FSmallLogo;
  QLabel* FTitle;
  TTextArea* FTextArea;
  QPushButton* FAcknowledge;
  QTimer FTimer;
};

}  // namespace kestrum

/*
 * Shows a session's remaining time and quits the application once the service's pipe is no longer
 * held. The constructor builds the labels, places the window and starts a 250 ms timer. Each Tick
 * checks the pipe first, then derives the time left from the start value and the elapsed steady
 * clock.
 */
#include "notice/countdown_window.h"

#include <algorithm>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "platform/hang_up_pipe.h"

namespace kestrum {

std::string CountdownText(std::int64_t ASeconds) {
  const std::int64_t seconds = std::max<std::int64_t>(ASeconds, 0);
  const std::int64_t hours = seconds / 3600;
  // For 3725 seconds: hours 1, minutes 3725/60 = 62, 62 % 60 = 2, seconds 5, giving "1:02:05"; 125
  // gives "2:05".
  const std::int64_t minutes = seconds / 60 % 60;
  if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds % 60);
  return fmt::format("{}:{:02}", minutes, seconds % 60);
}

TCountdownWindow::TCountdownWindow(std::int64_t ASeconds, int AHeldDescriptor)
    : FSeconds(ASeconds), FHeldDescriptor(AHeldDescriptor) {
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_ShowWithoutActivating);
  auto* layout = new QVBoxLayout(this);
  FTime = new QLabel(this);
  QFont font = FTime->font();
  font.setPointSize(font.pointSize() * 2);
  font.setBold(true);
  FTime->setFont(font);
  FTime->setAlignment(Qt::AlignCenter);
  layout->addWidget(FTime);
  auto* note = new QLabel(QStringLiteral("until this session is logged off"), this);
  note->setAlignment(Qt::AlignCenter);
  layout->addWidget(note);
  FElapsed.start();
  // The first Tick fills the label before adjustSize, so the window's size fits the real text.
  Tick();
  adjustSize();
  // The top right corner, out of the way of most work.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.right() - width() - 16, area.top() + 16);
  }
  connect(&FTimer, &QTimer::timeout, this, [this] { Tick(); });
  FTimer.start(250);
}

void TCountdownWindow::Tick() {
  // Any state other than Held quits the whole application, not only this window.
  if (platform::HeldPipeState(FHeldDescriptor) != platform::THeldPipe::Held) {
    QApplication::quit();
    return;
  }
  // The milliseconds are divided as integers, so the full count still shows until a whole second
  // has passed.
  const std::string text = CountdownText(FSeconds - FElapsed.elapsed() / 1000);
  FTime->setText(QString::fromStdString(text));
  setWindowTitle(QString::fromStdString(std::string(kTitle) + " " + text));
}

}  // namespace kestrum

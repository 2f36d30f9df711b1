#include "uimodule/running_bricks.h"

#include <QPainter>

namespace kestrum {

namespace {

// The lit group: so many bricks wide.
constexpr int kRunnerLength = 3;

}  // namespace

TRunningBricks::TRunningBricks(QWidget* AParent) : QWidget(AParent) {
  setObjectName("Animate");
  FTimer.setInterval(kFrameMs);
  QObject::connect(&FTimer, &QTimer::timeout, this, [this] {
    FFrame = (FFrame + 1) % (kBricks + kRunnerLength);
    update();
  });
}

void TRunningBricks::Start() {
  FFrame = 0;
  FTimer.start();
  update();
}

void TRunningBricks::Stop() { FTimer.stop(); }

void TRunningBricks::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const int gap = 2;
  const int brick = std::max(1, (width() - gap * (kBricks - 1)) / kBricks);
  for (int i = 0; i < kBricks; ++i) {
    // The runner enters at the left and leaves at the right.
    const bool lit = i <= FFrame && i > FFrame - kRunnerLength;
    painter.fillRect(i * (brick + gap), 0, brick, height(), lit ? QColor(178, 34, 34) : QColor(222, 184, 170));
  }
}

}  // namespace kestrum

#pragma once
// The waiting animation of the session-limit form: a row of bricks with a
// brighter group running along it, drawn by the toolkit on a timer.
#include <QTimer>
#include <QWidget>

namespace kestrum {

class TRunningBricks : public QWidget {
 public:
  static constexpr int kBricks = 12;
  static constexpr int kFrameMs = 90;

  explicit TRunningBricks(QWidget* AParent);

  // Starts from the first frame.
  void Start();
  void Stop();
  bool Running() const { return FTimer.isActive(); }

 protected:
  void paintEvent(QPaintEvent* AEvent) override;

 private:
  QTimer FTimer;
  int FFrame = 0;
};

}  // namespace kestrum

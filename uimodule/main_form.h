#pragma once
// The application object, which logs an unhandled exception of any event handler
// and carries on, and the hidden main form, which owns nothing visible: the
// forms the user sees are its siblings.
#include <QApplication>
#include <QWidget>

namespace kestrum {

class TDeskApplication : public QApplication {
 public:
  TDeskApplication(int& argc, char** argv);
  bool notify(QObject* AReceiver, QEvent* AEvent) override;
};

class TMainForm : public QWidget {
 public:
  TMainForm();
};

}  // namespace kestrum

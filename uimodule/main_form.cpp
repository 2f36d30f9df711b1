#include "uimodule/main_form.h"

#include <exception>
#include <string>

#include "common/logger.h"

namespace kestrum {

TDeskApplication::TDeskApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName("stationdesk");
  // Forms come and go; the program ends only when told to.
  setQuitOnLastWindowClosed(false);
}

bool TDeskApplication::notify(QObject* AReceiver, QEvent* AEvent) {
  try {
    return QApplication::notify(AReceiver, AEvent);
  } catch (const std::exception& e) {
    TLogger::Throwing(e.what());
  } catch (...) {
    TLogger::Throwing("Unknown exception in an event handler");
  }
  return false;
}

TMainForm::TMainForm() {
  setWindowTitle("Kestrum Service UI for Windows Vista");
  // Never shown, never on the panel.
  setAttribute(Qt::WA_DontShowOnScreen);
  setWindowFlags(Qt::Tool);
}

}  // namespace kestrum

#pragma once
// The one QApplication of a manager test program, on Qt's offscreen platform.
#include <cstdlib>

#include <QApplication>

namespace kestrum::testing {

inline void EnsureOffscreenApplication() {
  if (QApplication::instance() != nullptr) return;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "manager_test";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

}  // namespace kestrum::testing

/*
 * Shows message boxes, or hands the icon, the title and the normalized text to a test hook when
 * one is set.
 */
#include "manager/message_box.h"

#include "manager/connection_check.h"

namespace kestrum {

namespace {

// This is a function-local static, so it is created on first use and shared by the setter and by
// ShowMessageBox.
TMessageBoxHook& Hook() {
  static TMessageBoxHook hook;
  return hook;
}

}  // namespace

void ShowMessageBox(QWidget* AParent, QMessageBox::Icon AIcon, const QString& ATitle, const QString& AText) {
  const QString text = QString::fromStdString(NormalizeLineBreaks(AText.toStdString()));
  if (Hook()) {
    Hook()(AIcon, ATitle, text);
    return;
  }
  QMessageBox box(AIcon, ATitle, text, QMessageBox::Ok, AParent);
  box.exec();
}

void SetMessageBoxHook(TMessageBoxHook AHook) { Hook() = std::move(AHook); }

}  // namespace kestrum

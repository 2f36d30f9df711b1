#pragma once
// The tool's message boxes, in one place so that tests can see them instead of
// a modal window: a hook replaces the box.
#include <functional>

#include <QMessageBox>
#include <QString>

namespace kestrum {

using TMessageBoxHook = std::function<void(QMessageBox::Icon, const QString& ATitle, const QString& AText)>;

// A modal box with one OK button (or the hook's call). "\n\r" in the text is one line break.
void ShowMessageBox(QWidget* AParent, QMessageBox::Icon AIcon, const QString& ATitle, const QString& AText);
inline void ShowErrorBox(QWidget* AParent, const QString& AText) {
  ShowMessageBox(AParent, QMessageBox::Critical, "Error", AText);
}
// Empty: the real box again.
void SetMessageBoxHook(TMessageBoxHook AHook);

}  // namespace kestrum

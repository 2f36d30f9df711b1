/*
 * Helpers shared by the lock form's dialogs: they give a widget its own native window with the
 * style's standard colours, fix its font and size, add a caption label, name it on the display,
 * centre it and draw its frame. DialogIdleTick is one step of an idle counter that the caller
 * drives from a timer.
 */
#include "uimodule/dialog_window.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QWindow>

namespace kestrum {

void MakeDialogWindow(QWidget& AWidget) {
  AWidget.setAttribute(Qt::WA_NativeWindow);
  AWidget.setAutoFillBackground(true);
  QPalette colours = AWidget.palette();
  const QPalette standard = QApplication::style()->standardPalette();
  // Each listed role is copied from the style explicitly, overriding what the parent handed down;
  // roles not listed keep the inherited colours.
  for (const auto role : {QPalette::Window, QPalette::WindowText, QPalette::Button, QPalette::ButtonText,
                          QPalette::Base, QPalette::Text, QPalette::Light, QPalette::Midlight, QPalette::Mid,
                          QPalette::Dark, QPalette::Shadow, QPalette::Highlight, QPalette::HighlightedText}) {
    colours.setColor(role, standard.color(role));
  }
  AWidget.setPalette(colours);
}

void SetUpLockDialog(QWidget& ADialog, int AClientWidth, int AClientHeight) {
  MakeDialogWindow(ADialog);
  QFont font("Tahoma");
  font.setPointSize(8);
  ADialog.setFont(font);
  // A 300×100 client area gives a 302×126 dialog (100 + 23 + 2).
  ADialog.setFixedSize(AClientWidth + 2 * kDialogBorder, AClientHeight + kDialogCaptionHeight + 2 * kDialogBorder);
}

QLabel* NewCaptionStrip(QWidget& ADialog) {
  auto* title = new QLabel(&ADialog);
  title->setObjectName("Title");
  title->setAutoFillBackground(true);
  QPalette caption = title->palette();
  caption.setColor(QPalette::Window, QColor(0, 84, 153));
  caption.setColor(QPalette::WindowText, Qt::white);
  title->setPalette(caption);
  QFont captionFont = title->font();
  captionFont.setBold(true);
  title->setFont(captionFont);
  title->setContentsMargins(8, 0, 8, 0);
  title->setTextFormat(Qt::PlainText);
  return title;
}

void NameWindow(QWidget& AWidget, const QString& AName) {
  AWidget.setAccessibleName(AName);
  // winId forces the native window into being, so windowHandle is not null and the title reaches
  // the display.
  AWidget.winId();
  if (QWindow* handle = AWidget.windowHandle()) handle->setTitle(AName);
}

void CentreOnPrimaryScreen(QWidget& AWidget) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  // Nothing happens without a primary screen or a parent. The global point is mapped into the
  // parent's coordinates because move takes positions relative to the parent. On a 1920×1080
  // screen a 302×126 dialog goes to global (959−151, 539−63) = (808, 476).
  if (screen == nullptr || AWidget.parentWidget() == nullptr) return;
  const QPoint topLeft = screen->geometry().center() - QPoint(AWidget.width() / 2, AWidget.height() / 2);
  AWidget.move(AWidget.parentWidget()->mapFromGlobal(topLeft));
}

void PaintDialogBorder(QWidget& ADialog) {
  QPainter painter(&ADialog);
  painter.setPen(ADialog.palette().color(QPalette::Dark));
  // The rectangle is shrunk by one pixel at the right and bottom so that the one-pixel line lies
  // inside the widget.
  painter.drawRect(ADialog.rect().adjusted(0, 0, -1, -1));
}

bool DialogIdleTick(const QWidget& ADialog, bool ABusy, int ALimit, int& ACount) {
  if (!ADialog.isVisible() || ABusy) {
    // A dialog that is visible but busy, or not visible only because its parent is hidden, keeps
    // its count; only a hidden dialog resets it.
    if (ADialog.isHidden()) ACount = 0;
    return false;
  }
  // With ALimit 3, ticks one to three return false and the fourth returns true with the count back
  // at 0.
  if (++ACount <= ALimit) return false;
  ACount = 0;
  return true;
}

}  // namespace kestrum

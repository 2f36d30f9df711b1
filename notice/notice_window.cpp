#include "notice/notice_window.h"

#include <QString>

namespace kestrum {

std::unique_ptr<QMessageBox> MakeNoticeWindow(const noticelink::TNotice& ANotice) {
  auto window = std::make_unique<QMessageBox>();
  window->setIcon(QMessageBox::Warning);
  window->setWindowTitle(QString::fromStdString(ANotice.Title));
  window->setTextFormat(Qt::PlainText);
  // The lab server separates lines with a line feed and a carriage return.
  window->setText(QString::fromStdString(ANotice.Message).remove(QLatin1Char('\r')));
  window->setStandardButtons(QMessageBox::Ok);
  window->setDefaultButton(QMessageBox::Ok);
  window->setEscapeButton(QMessageBox::Ok);
  window->setWindowFlag(Qt::WindowStaysOnTopHint);
  return window;
}

}  // namespace kestrum

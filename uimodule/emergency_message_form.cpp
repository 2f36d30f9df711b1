#include "uimodule/emergency_message_form.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QStyle>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/platform.h"
#include "uimodule/desktop_locker.h"
#include "uimodule/dialog_window.h"
#include "uimodule/message_queue.h"
#include "uimodule/product_logo.h"

namespace kestrum {

namespace {

constexpr int kMinTextWidth = 280;
constexpr int kMinTextHeight = 80;
constexpr int kLogoSize = 48;
// The frame: a one-pixel border, the caption strip with the title, the logo at the
// top left and the text beside it, the button at the bottom right. The dialog is
// 102 pixels wider and 83 higher than the text.
constexpr int kBorder = kDialogBorder;
constexpr int kCaptionHeight = kDialogCaptionHeight;
constexpr int kTextLeft = kBorder + 8 + kLogoSize + 12;  // 69
constexpr int kTextTop = kBorder + kCaptionHeight + 8;    // 32
constexpr int kExtraWidth = 102;
constexpr int kExtraHeight = 83;
constexpr int kButtonRight = 13;   // from the right edge
constexpr int kButtonBottom = 15;  // from the bottom edge
// What the screen keeps free around the dialog when the text is long.
constexpr int kScreenMargin = 150;

// Lays the text out in lines of AWidth, broken between words where it can and
// inside a word longer than a line (as an edit control breaks them). Returns the
// height of the lines.
qreal LayOutLines(QTextLayout& ALayout, int AWidth) {
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  ALayout.setTextOption(option);
  ALayout.beginLayout();
  qreal height = 0;
  for (QTextLine line = ALayout.createLine(); line.isValid(); line = ALayout.createLine()) {
    line.setLineWidth(AWidth);
    line.setPosition(QPointF(0, height));
    height += line.height();
  }
  ALayout.endLayout();
  return height;
}

// The text with its line breaks as the layout's own separators.
QString LayoutText(const QString& AText) {
  QString text = AText;
  text.replace(QLatin1String("\r\n"), QString(QChar::LineSeparator));
  text.replace(QLatin1Char('\n'), QChar::LineSeparator);
  return text;
}

QSize MeasureText(const QString& AText, const QFont& AFont, int AWidth) {
  QTextLayout layout(LayoutText(AText), AFont);
  const qreal height = LayOutLines(layout, AWidth);
  qreal width = 0;
  for (int i = 0; i < layout.lineCount(); ++i) width = std::max(width, layout.lineAt(i).naturalTextWidth());
  return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
}


}  // namespace

QSize EmergencyTextBox(QSize AMeasured, int AMaxHeight) {
  const int width = std::clamp(AMeasured.width(), kMinTextWidth, TEmergencyMessageForm::kMaxTextWidth);
  const int height = std::min(std::max(AMeasured.height(), kMinTextHeight), std::max(kMinTextHeight, AMaxHeight));
  return QSize(width, height);
}

// The paint area: the body, word-wrapped in the dialog's font, over its whole
// client area; what does not fit is cut.
class TEmergencyMessageForm::TTextArea : public QWidget {
 public:
  explicit TTextArea(TEmergencyMessageForm& AForm) : QWidget(&AForm), FForm(AForm) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setClipRect(rect());
    painter.setPen(palette().color(QPalette::WindowText));
    QTextLayout layout(LayoutText(FForm.MessageText()), FForm.FTextFont);
    LayOutLines(layout, width());
    layout.draw(&painter, QPointF(0, 0));
  }

 private:
  TEmergencyMessageForm& FForm;
};

TEmergencyMessageForm::TEmergencyMessageForm(TDesktopLocker& ALocker, QWidget* AParent)
    : QWidget(AParent), FLocker(ALocker) {
  setObjectName("EmergencyMessageForm");
  // Named on the display after the message's title.
  MakeDialogWindow(*this);

  FTextFont = QFont("Tahoma");
  FTextFont.setPixelSize(20);
  FTextFont.setBold(true);
  FTextFont.setStyleStrategy(QFont::PreferAntialias);

  FTitle = NewCaptionStrip(*this);

  FSmallLogo = new QLabel(this);
  FSmallLogo->setObjectName("SmallLogo");
  FSmallLogo->setGeometry(kBorder + 8, kTextTop, kLogoSize, kLogoSize);
  FSmallLogo->setPixmap(SmallLogo());

  FTextArea = new TTextArea(*this);
  FTextArea->setObjectName("MessageText");

  FAcknowledge = new QPushButton("I Acknowledge", this);
  FAcknowledge->setObjectName("AcknowledgeButton");
  FAcknowledge->setAttribute(Qt::WA_NativeWindow);
  FAcknowledge->setFixedSize(kButtonWidth, kButtonHeight);
  FAcknowledge->setDefault(true);
  QObject::connect(FAcknowledge, &QPushButton::clicked, [this] { Acknowledge(); });

  FTimer.setInterval(kTimerInterval);
  QObject::connect(&FTimer, &QTimer::timeout, [this] { FLocker.MessageTimerTick(); });

  LayOut(EmergencyTextBox(QSize(), 0));
  hide();
}

void TEmergencyMessageForm::ShowOnTop() {
  if (isHidden()) show();
  raise();
  FAcknowledge->setFocus();
}

void TEmergencyMessageForm::ShowMessage(const TMessageInfo& AMessage) {
  FCaption = QString::fromStdString(AMessage.Title());
  FMessageText = QString::fromStdString(AMessage.Message());
  FTitle->setText(FCaption);
  const QScreen* screen = QGuiApplication::primaryScreen();
  const int screenHeight = screen != nullptr ? screen->geometry().height() : 768;
  const int buttonTop = kExtraHeight - kButtonBottom - kButtonHeight;  // with a text of no height
  const int maxHeight = screenHeight + buttonTop - kExtraHeight - kScreenMargin;
  LayOut(EmergencyTextBox(MeasureText(FMessageText, FTextFont, kMaxTextWidth), maxHeight));
  NameWindow(*this, FCaption);
  NameWindow(*FAcknowledge, FAcknowledge->text());
  FTextArea->update();
}

void TEmergencyMessageForm::LayOut(QSize ATextBox) {
  resize(ATextBox.width() + kExtraWidth, ATextBox.height() + kExtraHeight);
  FTitle->setGeometry(kBorder, kBorder, width() - 2 * kBorder, kCaptionHeight);
  FTextArea->setGeometry(kTextLeft, kTextTop, ATextBox.width(), ATextBox.height());
  FAcknowledge->move(width() - kButtonRight - kButtonWidth, height() - kButtonBottom - kButtonHeight);
  CentreOnPrimaryScreen(*this);
}

void TEmergencyMessageForm::Acknowledge() {
  if (isVisible()) FLocker.AcknowledgeMessage();
}

void TEmergencyMessageForm::showEvent(QShowEvent* AEvent) {
  QWidget::showEvent(AEvent);
  FTimer.start();
}

void TEmergencyMessageForm::hideEvent(QHideEvent* AEvent) {
  FTimer.stop();
  QWidget::hideEvent(AEvent);
}

void TEmergencyMessageForm::paintEvent(QPaintEvent* AEvent) {
  QWidget::paintEvent(AEvent);
  PaintDialogBorder(*this);
}

}  // namespace kestrum

/*
 * Builds the frameless tool window that holds the logoff button and keeps it matched to the
 * settings or switches. ShowIfNeed decides visibility through LogoffButtonShown and then calls
 * ChangeFormPosition. That call rebuilds the look, resizes the button and window, places them on
 * the primary screen and applies colours. Screen geometry changes and new switches redo the
 * placement, but only while the window is visible. TColorButton paints its own face only when it
 * holds a colour; otherwise QPushButton paints it. A click goes through Confirm and, on yes, asks
 * the application for the station action.
 */
#include "uimodule/logoff_button_form.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/station_action.h"
#include "uimodule/main_application.h"

namespace kestrum {

namespace {

// Alpha is left at QColor's default, so the face is always opaque.
QColor ToQColor(TRgb AColor) { return QColor(AColor.Red, AColor.Green, AColor.Blue); }

const char* TrueFalse(bool AValue) { return AValue ? "True" : "False"; }

// A colour text applied to the colour it replaces: blank resets, invalid keeps.
void ApplyColorText(const std::string& AText, std::optional<TRgb>& AColor) {
  // Traces: "#1A2B3C" is Valid and replaces the colour. "   " trims to Blank and clears it,
  // handing the face back to the style. "12345" is Invalid, so the colour stays as it was and only
  // a log line is written.
  const TColorText color = ReadColorText(AText);
  switch (color.Kind) {
    case TColorText::TKind::Blank:
      AColor.reset();
      break;
    case TColorText::TKind::Valid:
      AColor = color.Value;
      break;
    case TColorText::TKind::Invalid:
      TLogger::Fine("Logoff button: \"" + AText + "\" is no colour (expected \"RRGGBB\" or \"#RRGGBB\"); kept");
      break;
  }
}

}  // namespace

// WA_Hover makes Qt repaint when the mouse enters or leaves the button. This is what lets
// underMouse() in paintEvent switch to the hovered face.
TColorButton::TColorButton(const QString& AText, QWidget* AParent) : QPushButton(AText, AParent) {
  setAttribute(Qt::WA_Hover);
}

void TColorButton::SetBackgroundColor(std::optional<TRgb> AColor) {
  FBackgroundColor = AColor;
  // Storing the colour does not repaint by itself; update() schedules the repaint so the new face
  // appears.
  update();
}

void TColorButton::SetFontColor(std::optional<TRgb> AColor) {
  FFontColor = AColor;
  update();
}

void TColorButton::paintEvent(QPaintEvent* AEvent) {
  // With neither colour set, the style draws the whole button, including its own text colour and
  // focus frame.
  if (!FBackgroundColor && !FFontColor) {
    QPushButton::paintEvent(AEvent);
    return;
  }
  QStylePainter painter(this);
  QStyleOptionButton option;
  // The option carries the button's current state, and only the bevel path below uses it.
  initStyleOption(&option);
  if (FBackgroundColor) {
    TRgb face = *FBackgroundColor;
    // Pressed is checked before hover, so a button held down under the mouse gets the darker face.
    if (isDown()) {
      face = PressedColor(face);
    } else if (underMouse()) {
      face = HoveredColor(face);
    }
    painter.fillRect(rect(), ToQColor(face));
    // The default button gets a one-pixel frame in the palette's shadow colour. The rectangle is
    // shrunk by one because a one-pixel pen drawRect covers one pixel beyond the width and height.
    if (isDefault()) {
      painter.setPen(palette().color(QPalette::Shadow));
      painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
  } else {
    // With only a font colour set, the style draws the bevel and this code draws the text.
    painter.drawControl(QStyle::CE_PushButtonBevel, option);
  }
  // The disabled text colour wins over everything, then the button's own font colour. The fallback
  // is WindowText, not ButtonText.
  const QColor text = !isEnabled()        ? palette().color(QPalette::Disabled, QPalette::ButtonText)
                      : FFontColor        ? ToQColor(*FFontColor)
                                          : palette().color(QPalette::WindowText);
  painter.setPen(text);
  // Only the text is drawn here, centred on a single line, over whichever face was painted above.
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, this->text());
}

// The window has no frame, stays below other windows and starts at the design size (137 by 22,
// Tahoma 8 point) before any settings are read.
TLogoffButtonForm::TLogoffButtonForm(TMainApplication& AApplication, bool APluginPresent)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint),
      FApplication(AApplication),
      FPluginPresent(APluginPresent) {
  setObjectName("LogoffButtonForm");
  setWindowTitle("Click Here to Logoff");
  LogoffButton = new TColorButton("Click Here to Logoff", this);
  LogoffButton->setObjectName("LogoffButton");
  QFont font("Tahoma");
  font.setPointSize(FDefaultFontSize);
  LogoffButton->setFont(font);
  LogoffButton->setGeometry(0, 0, FDefaultWidth, FDefaultHeight);
  setFixedSize(FDefaultWidth, FDefaultHeight);
  QObject::connect(LogoffButton, &QPushButton::clicked, [this] { ButtonClick(); });
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // Passing this as the context ends the connection when the form is destroyed. A new screen
    // geometry places the button again, and ChangeFormPosition returns at once while the window is
    // hidden.
    QObject::connect(screen, &QScreen::geometryChanged, this, [this] { ChangeFormPosition(); });
  }
  // The window starts hidden; only ShowIfNeed shows it.
  hide();
}

void TLogoffButtonForm::SetSwitches(const std::vector<locallink::TUISwitch>& ASwitches) {
  FSwitches = ASwitches;
  // While the window is hidden, new switches are only stored. The next ShowIfNeed uses them for
  // both visibility and placement.
  if (isVisible()) ChangeFormPosition();
}

void TLogoffButtonForm::ShowIfNeed(bool ALockFormShown) {
  // When the settings hold the button element, the pointer is non-null and the settings decide; a
  // null pointer leaves the decision to the switches.
  const auto settings = FApplication.Settings().ChtlButtonSettings();
  const bool wanted = LogoffButtonShown(settings.get(), FPluginPresent, FSwitches);
  TLogger::Fine(fmt::format("Assigned-{}, result-{}", TrueFalse(settings != nullptr), TrueFalse(wanted)));
  // The lock form being up hides the button even when the settings want it shown.
  if (!wanted || ALockFormShown) {
    hide();
    return;
  }
  // The window is shown first because ChangeFormPosition does nothing while the window is not
  // visible.
  show();
  ChangeFormPosition();
}

void TLogoffButtonForm::ChangeFormPosition() {
  if (!isVisible()) return;
  const auto settings = FApplication.Settings().ChtlButtonSettings();
  // Only the settings carry colours; a look built from switches leaves both colour texts blank.
  const TLogoffButtonLook look = settings ? LookFromSettings(*settings) : LookFromSwitches(FSwitches);
  // A width of 0 or -5 falls back to the design width of 137. Height and font size follow the same
  // rule below.
  const int width = look.Width > 0 ? look.Width : FDefaultWidth;
  const int height = look.Height > 0 ? look.Height : FDefaultHeight;
  QFont font = LogoffButton->font();
  font.setPointSize(look.FontSize > 0 ? look.FontSize : FDefaultFontSize);
  font.setBold(look.Bold);
  LogoffButton->setFont(font);
  LogoffButton->setGeometry(0, 0, width, height);
  setFixedSize(width, height);

  // Without a primary screen, the new size is applied but the window keeps its old position.
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen != nullptr) {
    const QRect monitor = screen->geometry();
    // Example: on a 1920 by 1080 monitor at 0,0, a default 137 by 22 button placed right and
    // bottom lands at X = 1920 - 137 - 25 = 1758 and Y = 1080 - 22 - 55 = 1003.
    const TPoint wanted = LogoffButtonPlace(look.HorizontalPosition, look.VerticalPosition,
                                            {monitor.left(), monitor.top(), monitor.width(), monitor.height()},
                                            width, height);
    // If the window lands at 110 when 100 was asked, the second move asks for 90. That expects the
    // same 10-pixel shift to bring it to 100, and it is tried once, not repeated.
    move(wanted.X, wanted.Y);
    // A window manager that put it elsewhere is answered once by the difference.
    if (pos() != QPoint(wanted.X, wanted.Y)) move(2 * wanted.X - pos().x(), 2 * wanted.Y - pos().y());
  }
  // Colours change only when settings exist; with switches, whatever colours were set earlier
  // stay. Each colour starts from its current value so that an Invalid text keeps it.
  if (settings) {
    std::optional<TRgb> background = LogoffButton->BackgroundColor();
    std::optional<TRgb> text = LogoffButton->FontColor();
    ApplyColorText(look.Color, background);
    ApplyColorText(look.TextColor, text);
    LogoffButton->SetBackgroundColor(background);
    LogoffButton->SetFontColor(text);
  }
}

bool TLogoffButtonForm::Confirm() {
  // A confirmation set through SetConfirmation replaces the dialog entirely.
  if (FConfirm) return FConfirm();
  // StationDesk's own dialog: the session's message boxes are the user's, not this account's.
  QMessageBox box(QMessageBox::Warning, kQuestionTitle, kQuestion, QMessageBox::Yes | QMessageBox::No);
  // The dialog is kept above other windows, including this bottom-most one. Any answer other than
  // Yes counts as No.
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.setObjectName("LogoffQuestion");
  return box.exec() == QMessageBox::Yes;
}

void TLogoffButtonForm::ButtonClick() {
  // exec() runs a nested event loop while the question is open, so a second click can arrive;
  // FAsking drops it.
  if (FAsking) return;
  FAsking = true;
  if (Confirm()) {
    TLogger::Fine("Logoff button: confirmed");
    // No action is named, so the service picks one. The answer is the action it will carry out, or
    // nullopt when it did not answer or refused.
    const auto done = FApplication.DoStationAction(TActionReason::LogoffButton, std::nullopt);
    if (done) TLogger::Fine("Logoff button: the service will " + StationActionName(*done));
  }
  FAsking = false;
}

}  // namespace kestrum

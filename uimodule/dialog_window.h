#pragma once
// What the dialogs on the lock form share: each is a native child window of the
// cover (so it is raised over the cover's other children and stays inside the
// lock's grabs), in the colours of an ordinary dialog, with a caption strip of
// its own, named on the display after its caption and centred on the primary
// screen.
#include <QLabel>
#include <QString>
#include <QWidget>

namespace kestrum {

// The caption strip's height in pixels, under a one-pixel border.
inline constexpr int kDialogBorder = 1;
inline constexpr int kDialogCaptionHeight = 23;

// A native window with the standard dialog colours: the cover's black is not inherited.
void MakeDialogWindow(QWidget& AWidget);
// A dialog of the lock form: MakeDialogWindow, the dialogs' font ("Tahoma"
// 8 pt), and a fixed size that holds a client area of that size under the
// caption strip, inside the border.
void SetUpLockDialog(QWidget& ADialog, int AClientWidth, int AClientHeight);
// The bold white-on-blue caption strip along the top, inside the border.
QLabel* NewCaptionStrip(QWidget& ADialog);
// Names a child window on the display (its X window name), so that it can be
// told apart from outside; a child's window title is not passed on by itself.
void NameWindow(QWidget& AWidget, const QString& AName);
// Moves a child of the cover to the middle of the primary screen.
void CentreOnPrimaryScreen(QWidget& AWidget);
// The dialog's frame: a one-pixel border in the palette's dark colour.
void PaintDialogBorder(QWidget& ADialog);
// One tick of a dialog's count of ticks without input: true when the count
// passed ALimit and the dialog hides (the count starts again). A hidden dialog
// starts from 0; while it waits for an answer (ABusy) the user is not idle.
bool DialogIdleTick(const QWidget& ADialog, bool ABusy, int ALimit, int& ACount);

}  // namespace kestrum

#pragma once
// The product's own pictures for the forms: the small 48 × 48 shield of the
// dialogs, and the data folder's logo.png (the lab's, or the program's own that
// the service puts there).
#include <QPixmap>
#include <QSize>

namespace kestrum {

// The shield of the product's logo, drawn at 48 × 48.
QPixmap SmallLogo();
// The data folder's logo.png scaled to fit ABox, keeping its proportions; a
// null pixmap when there is none.
QPixmap StationLogo(QSize ABox);

}  // namespace kestrum

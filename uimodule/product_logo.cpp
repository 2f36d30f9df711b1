/*
 * Supplies the forms' product pictures. SmallLogo paints a shield with a white shape on it into a
 * transparent 48 × 48 pixmap. StationLogo loads logo.png from the program data folder and fits it
 * into a box.
 */
#include "uimodule/product_logo.h"

#include <QPainter>
#include <QPainterPath>
#include <QString>

#include "platform/platform.h"

namespace kestrum {

namespace {

constexpr int kLogoSize = 48;

}  // namespace

QPixmap SmallLogo() {
  QPixmap logo(kLogoSize, kLogoSize);
  // A new QPixmap's pixels are undefined; clearing them keeps the corners outside the shield
  // see-through.
  logo.fill(Qt::transparent);
  QPainter painter(&logo);
  painter.setRenderHint(QPainter::Antialiasing);
  // The logo's shield, drawn on a 100 × 100 grid.
  painter.scale(kLogoSize / 100.0, kLogoSize / 100.0);
  QPainterPath shield;
  shield.moveTo(50, 0);
  shield.lineTo(96, 16);
  shield.lineTo(96, 52);
  shield.cubicTo(96, 78, 76, 94, 50, 100);
  shield.cubicTo(24, 94, 4, 78, 4, 52);
  shield.lineTo(4, 16);
  shield.closeSubpath();
  painter.fillPath(shield, QColor(0, 84, 153));
  QPainterPath head;
  head.moveTo(28, 44);
  head.cubicTo(34, 30, 50, 24, 64, 28);
  head.cubicTo(74, 31, 80, 38, 82, 46);
  head.lineTo(70, 48);
  head.cubicTo(68, 43, 63, 40, 57, 41);
  head.cubicTo(64, 46, 66, 56, 61, 64);
  head.cubicTo(56, 72, 46, 76, 36, 74);
  head.cubicTo(44, 70, 48, 64, 47, 57);
  head.cubicTo(42, 62, 35, 64, 28, 62);
  head.cubicTo(33, 58, 36, 53, 36, 48);
  head.closeSubpath();
  // Filled after the shield, so it lies on top of it.
  painter.fillPath(head, Qt::white);
  return logo;
}

QPixmap StationLogo(QSize ABox) {
  const std::string file = platform::Current().GetFolders().ProgramDataFolder() + "logo.png";
  QPixmap logo(QString::fromStdString(file));
  if (logo.isNull()) return logo;
  // KeepAspectRatio fits the picture inside the box: a 400 × 200 file in a 100 × 100 box comes out
  // 100 × 50.
  return logo.scaled(ABox, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

}  // namespace kestrum

// Draws the application's icon for the hicolor theme at build time: the tray's symbol in white on a
// rounded square, so the menu entry and the tray show the same picture without an icon theme.
// Usage: quillspan-icon-renderer <folder> <size>...; writes <folder>/quillspan-host-<size>.png.

#include <cstdlib>
#include <iostream>
#include <string>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "app/tray_icon.h"
#include "app/symbol_icon.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: quillspan-icon-renderer <folder> <size>...\n";
    return 2;
  }
  // No display is needed (nor wanted) during a build.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  const QString folder = QString::fromLocal8Bit(argv[1]);
  for (int index = 2; index < argc; ++index) {
    const int size = std::atoi(argv[index]);
    if (size < 16 || size > 1024) {
      std::cerr << "quillspan-icon-renderer: not a size: " << argv[index] << "\n";
      return 2;
    }
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1e, 0x6f, 0xd9));
    const qreal inset = size / 16.0;
    painter.drawRoundedRect(QRectF(inset, inset, size - 2 * inset, size - 2 * inset), size * 0.2, size * 0.2);
    const int symbol = size * 3 / 4;
    const int offset = (size - symbol) / 2;
    painter.drawPixmap(offset, offset, qs::symbolPixmap(qs::TrayIcon::connectedSymbol, Qt::white, symbol));
    painter.end();
    const QString path = folder + "/quillspan-host-" + QString::number(size) + ".png";
    if (!image.save(path, "PNG")) {
      std::cerr << "quillspan-icon-renderer: could not write " << path.toStdString() << "\n";
      return 1;
    }
  }
  return 0;
}

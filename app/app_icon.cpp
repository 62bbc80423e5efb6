#include "app/app_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace vantrel {

namespace {

constexpr int kIconSizes[] = {16, 32, 48};

// A chip on a blue tile with an arrow coming down into it: new firmware
// going into the device. Drawn on a 48-unit grid and scaled, so that every
// size keeps the same shapes.
QPixmap drawIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 48.0, size / 48.0);

    QLinearGradient tile(0, 0, 0, 48);
    tile.setColorAt(0, QColor(0x3b, 0x82, 0xe6));
    tile.setColorAt(1, QColor(0x1a, 0x47, 0x9c));
    p.setPen(QPen(QColor(0x12, 0x30, 0x6b), 2));
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(1, 1, 46, 46), 9, 9);

    const QColor ink(0xf5, 0xf8, 0xff);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    QPainterPath arrow;
    arrow.moveTo(19, 5);
    arrow.lineTo(29, 5);
    arrow.lineTo(29, 16);
    arrow.lineTo(36, 16);
    arrow.lineTo(24, 28);
    arrow.lineTo(12, 16);
    arrow.lineTo(19, 16);
    arrow.closeSubpath();
    p.drawPath(arrow);

    p.drawRoundedRect(QRectF(10, 31, 28, 9), 2, 2);
    for (int i = 0; i < 4; ++i) p.drawRect(QRectF(13 + i * 6.5, 40, 3, 4));
    return pixmap;
}

}  // namespace

QIcon appIcon() {
    QIcon icon;
    for (int size : kIconSizes) icon.addPixmap(drawIcon(size));
    return icon;
}

}  // namespace vantrel

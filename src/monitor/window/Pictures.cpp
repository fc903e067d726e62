/*
 * Draws four small pictures with QPainter on pixmaps that start out transparent, so what is not
 * painted lets the background through. Three of them are fixed 16x16 drawings given in pixel
 * coordinates; the application icon is one drawing repeated at several sizes through a scaled
 * painter. In each drawing later shapes cover earlier ones, so the order of the calls is part of
 * the picture. QPixmap and QPainter need a running QGuiApplication, so call these functions after
 * it is constructed.
 */
#include "monitor/window/Pictures.h"

#include <QPainter>
#include <QPainterPath>

namespace velk::window {

namespace {

constexpr int kSize = 16;

QPixmap Blank(int size = kSize) {
    QPixmap picture(size, size);
    // A new QPixmap holds undefined pixels, so it is cleared before a painter opens on it.
    picture.fill(Qt::transparent);
    return picture;
}

}  // namespace

// Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. The ring
// starts at 120 degrees and spans 300, ending at 60, which leaves the gap around 90, the top,
// where the bar stands.
QPixmap CloseServerPicture() {
    QPixmap picture = Blank();
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(200, 30, 30));
    p.drawEllipse(QRectF(0.5, 0.5, 15, 15));
    QPen white(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap);
    p.setPen(white);
    p.setBrush(Qt::NoBrush);
    // The ring of the power sign, open at the top, and its bar.
    p.drawArc(QRectF(4, 4.5, 8, 8), 120 * 16, 300 * 16);
    p.drawLine(QPointF(8, 3), QPointF(8, 8));
    return picture;
}

QPixmap CloseSocketPicture() {
    QPixmap picture = Blank();
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    // The socket on the left.
    p.setPen(QPen(QColor(40, 40, 120), 1));
    p.setBrush(QColor(210, 215, 235));
    p.drawRoundedRect(QRectF(0.5, 3.5, 6, 9), 1.5, 1.5);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 40, 120));
    p.drawRect(QRectF(2, 6, 2, 1));
    p.drawRect(QRectF(2, 9, 2, 1));
    // The plug, pulled away, with its cable.
    p.setBrush(QColor(0, 0, 200));
    p.drawRoundedRect(QRectF(9, 4.5, 4, 7), 1, 1);
    p.drawRect(QRectF(7.5, 6, 1.5, 1));
    p.drawRect(QRectF(7.5, 9, 1.5, 1));
    p.setPen(QPen(QColor(0, 0, 200), 1.5));
    p.drawLine(QPointF(13, 8), QPointF(15.5, 8));
    // A red stroke across the gap.
    p.setPen(QPen(QColor(220, 20, 20), 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(5.5, 14.5), QPointF(10, 1.5));
    return picture;
}

QPixmap ShowRequestsPicture() {
    QPixmap picture = Blank();
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath page;
    page.moveTo(2.5, 0.5);
    page.lineTo(10.5, 0.5);
    page.lineTo(13.5, 3.5);
    page.lineTo(13.5, 15.5);
    page.lineTo(2.5, 15.5);
    page.closeSubpath();
    p.setPen(QPen(QColor(60, 60, 60), 1));
    p.setBrush(Qt::white);
    p.drawPath(page);
    p.drawLine(QPointF(10.5, 0.5), QPointF(10.5, 3.5));
    p.drawLine(QPointF(10.5, 3.5), QPointF(13.5, 3.5));
    p.setPen(QPen(QColor(0, 0, 200), 1));
    // Draws at y = 5, 7, 9, 11 and 13; the last line stops at 8.5 like the end of a paragraph. The
    // added 0.5 centres the one-pixel pen on a pixel row, which keeps the lines sharp.
    for (int y = 5; y <= 13; y += 2) p.drawLine(QPointF(4.5, y + 0.5), QPointF(y == 13 ? 8.5 : 11.5, y + 0.5));
    return picture;
}

QIcon ApplicationIcon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128}) {
        QPixmap picture = Blank(size);
        QPainter p(&picture);
        p.setRenderHint(QPainter::Antialiasing);
        // The shapes below use a 64-unit grid. At size 16 the factor is 0.25, so the bar, 6 units
        // high, becomes 1.5 pixels.
        p.scale(size / 64.0, size / 64.0);
        // A blue rounded square with a white "V" over a green bar of progress.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(20, 60, 170));
        p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
        p.setBrush(QColor(60, 200, 90));
        p.drawRoundedRect(QRectF(12, 48, 40, 6), 3, 3);
        QPainterPath v;
        v.moveTo(13, 12);
        v.lineTo(23, 12);
        v.lineTo(32, 34);
        v.lineTo(41, 12);
        v.lineTo(51, 12);
        v.lineTo(37, 43);
        v.lineTo(27, 43);
        v.closeSubpath();
        p.setBrush(Qt::white);
        p.drawPath(v);
        // Painting must end before the pixmap is handed to the icon, while the painter itself
        // lives on to the end of the loop body.
        p.end();
        icon.addPixmap(picture);
    }
    return icon;
}

}  // namespace velk::window

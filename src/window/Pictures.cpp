#include "window/Pictures.h"

#include <QPainter>
#include <QPainterPath>

#include <initializer_list>

namespace velk::window {

namespace {

constexpr int kSize = 16;

// A transparent picture size pixels square, drawn smoothly by paint.
template <class Paint>
QPixmap Drawn(Paint paint, int size = kSize) {
    QPixmap picture(size, size);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    paint(p);
    p.end();
    return picture;
}

// The outline through the points, closed.
QPainterPath ClosedPath(std::initializer_list<QPointF> points) {
    QPainterPath path;
    for (const QPointF& point : points) {
        if (path.elementCount() == 0)
            path.moveTo(point);
        else
            path.lineTo(point);
    }
    path.closeSubpath();
    return path;
}

}  // namespace

QPixmap CloseServerPicture() {
    return Drawn([](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(200, 30, 30));
        p.drawEllipse(QRectF(0.5, 0.5, 15, 15));
        QPen white(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap);
        p.setPen(white);
        p.setBrush(Qt::NoBrush);
        // The ring of the power sign, open at the top, and its bar.
        p.drawArc(QRectF(4, 4.5, 8, 8), 120 * 16, 300 * 16);
        p.drawLine(QPointF(8, 3), QPointF(8, 8));
    });
}

QPixmap CloseSocketPicture() {
    return Drawn([](QPainter& p) {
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
    });
}

QPixmap ShowRequestsPicture() {
    return Drawn([](QPainter& p) {
        p.setPen(QPen(QColor(60, 60, 60), 1));
        p.setBrush(Qt::white);
        p.drawPath(ClosedPath({{2.5, 0.5}, {10.5, 0.5}, {13.5, 3.5}, {13.5, 15.5}, {2.5, 15.5}}));
        p.drawLine(QPointF(10.5, 0.5), QPointF(10.5, 3.5));
        p.drawLine(QPointF(10.5, 3.5), QPointF(13.5, 3.5));
        p.setPen(QPen(QColor(0, 0, 200), 1));
        for (int y = 5; y <= 13; y += 2) p.drawLine(QPointF(4.5, y + 0.5), QPointF(y == 13 ? 8.5 : 11.5, y + 0.5));
    });
}

QIcon ApplicationIcon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128}) {
        icon.addPixmap(Drawn(
            [size](QPainter& p) {
                p.scale(size / 64.0, size / 64.0);
                // A blue rounded square with a white "V" over a green bar of progress.
                p.setPen(Qt::NoPen);
                p.setBrush(QColor(20, 60, 170));
                p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
                p.setBrush(QColor(60, 200, 90));
                p.drawRoundedRect(QRectF(12, 48, 40, 6), 3, 3);
                p.setBrush(Qt::white);
                p.drawPath(ClosedPath({{13, 12}, {23, 12}, {32, 34}, {41, 12}, {51, 12}, {37, 43}, {27, 43}}));
            },
            size));
    }
    return icon;
}

}  // namespace velk::window

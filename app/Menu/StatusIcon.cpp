#include "app/Menu/StatusIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>
#include <numbers>

namespace parlo::StatusIcon {
namespace {

// An arc around `centre` from `from` to `to` degrees, counter-clockwise with y growing upwards.
QPainterPath arc(QPointF centre, qreal radius, qreal from, qreal to) {
    QPainterPath path;
    constexpr int steps = 48;
    for (int i = 0; i <= steps; ++i) {
        const qreal degrees = from + (to - from) * i / steps;
        const qreal radians = degrees * std::numbers::pi / 180;
        const QPointF point(centre.x() + radius * std::cos(radians), centre.y() + radius * std::sin(radians));
        i == 0 ? path.moveTo(point) : path.lineTo(point);
    }
    return path;
}

void stroke(QPainter& painter, const QPainterPath& path, qreal lineWidth) {
    QPen pen(painter.brush().color(), lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.strokePath(path, pen);
}

}  // namespace

void drawMic(QPainter& painter, const QRectF& r, bool filled, qreal lineWidth) {
    const qreal mx = r.center().x();
    const qreal b = r.bottom() - 11;  // r.bottom() is maxY here: y grows upwards
    QPainterPath body;
    body.addRoundedRect(QRectF(mx - 3, b, 6, 9), 3, 3);
    if (filled) {
        painter.fillPath(body, painter.brush());
    }
    stroke(painter, body, lineWidth);
    stroke(painter, arc({mx, b - 0.5}, 4.5, 200, 340), lineWidth);
    QPainterPath stem(QPointF(mx, b - 5));
    stem.lineTo(mx, r.top() + 1.5);
    stroke(painter, stem, lineWidth);
    QPainterPath base(QPointF(mx - 3, r.top() + 1.5));
    base.lineTo(mx + 3, r.top() + 1.5);
    stroke(painter, base, lineWidth);
}

void drawSoundWaves(QPainter& painter, const QRectF& r) {
    const QPointF centre(r.center().x(), r.bottom() - 6.5);
    stroke(painter, arc(centre, 7, 70, 110), 1.1);
    stroke(painter, arc(centre, 10, 70, 110), 1.1);
}

void drawDottedRing(QPainter& painter, const QRectF& r) {
    for (int i = 0; i < 8; ++i) {
        const qreal radians = i * 45 * std::numbers::pi / 180;
        const QPointF centre(r.center().x() + 6.5 * std::cos(radians), r.center().y() + 6.5 * std::sin(radians));
        QPainterPath dot;
        dot.addEllipse(centre, 1, 1);
        painter.fillPath(dot, painter.brush());
    }
}

void drawBang(QPainter& painter, const QRectF& r) {
    const qreal cx = r.right() - 3.5, cy = r.bottom() - 4;
    QPainterPath bar;
    bar.addRoundedRect(QRectF(cx - 0.7, cy - 4.5, 1.4, 4), 0.7, 0.7);
    painter.fillPath(bar, painter.brush());
    QPainterPath dot;
    dot.addEllipse(QRectF(cx - 0.8, cy - 6.3, 1.6, 1.6));
    painter.fillPath(dot, painter.brush());
}

QImage render(Variant variant, const QColor& color, qreal devicePixelRatio) {
    const int pixels = static_cast<int>(std::lround(size * devicePixelRatio));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The geometry is given with y growing upwards from the bottom edge.
    painter.translate(0, size);
    painter.scale(1, -1);
    painter.setBrush(color);
    painter.setPen(Qt::NoPen);
    const QRectF r(0, 0, size, size);
    switch (variant) {
        case Variant::idle: drawMic(painter, r, false, 1.4); break;
        case Variant::recording: drawMic(painter, r, true, 1.4); break;
        case Variant::transcribing:
            drawMic(painter, r, false, 1.4);
            drawSoundWaves(painter, r);
            break;
        case Variant::loading: drawDottedRing(painter, r); break;
        case Variant::warning:
            drawMic(painter, r, false, 1.4);
            drawBang(painter, r);
            break;
    }
    return image;
}

QIcon make(Variant variant, const QColor& color) {
    QIcon icon;
    for (const qreal ratio : {1.0, 2.0}) icon.addPixmap(QPixmap::fromImage(render(variant, color, ratio)));
    return icon;
}

}  // namespace parlo::StatusIcon

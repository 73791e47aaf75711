/*
 * Draws the tray icon from filled vector shapes. glyph collects the parts of a variant, render
 * paints them over a contrasting outline on a transparent image, and make puts two resolutions
 * into one QIcon. The shape functions take y as growing upwards, so a rectangle's bottom() is its
 * upper edge on screen and top() its lower one; a painter must be flipped to match before their
 * paths are drawn.
 */
#include "app/Menu/StatusIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPixmap>

#include <cmath>
#include <numbers>
#include <vector>

namespace parlo::StatusIcon {
namespace {

// The glyph's parts, each an area to fill, in the geometry's y-up coordinates.
using Parts = std::vector<QPainterPath>;

// An arc around `centre` from `from` to `to` degrees, counter-clockwise with y growing upwards.
QPainterPath arc(QPointF centre, qreal radius, qreal from, qreal to) {
    QPainterPath path;
    constexpr int steps = 48;
    for (int i = 0; i <= steps; ++i) {
        // The arc is 48 straight segments; from 200 to 340 degrees each spans about 2.9 degrees.
        const qreal degrees = from + (to - from) * i / steps;
        const qreal radians = degrees * std::numbers::pi / 180;
        const QPointF point(centre.x() + radius * std::cos(radians), centre.y() + radius * std::sin(radians));
        // Without the moveTo, the path would start with a line from the origin.
        i == 0 ? path.moveTo(point) : path.lineTo(point);
    }
    return path;
}

QPainterPath line(QPointF from, QPointF to) {
    QPainterPath path(from);
    path.lineTo(to);
    return path;
}

// The area a round-capped line of `lineWidth` along `path` covers.
QPainterPath stroked(const QPainterPath& path, qreal lineWidth) {
    QPainterPathStroker stroker;
    stroker.setWidth(lineWidth);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(path);
}

Parts mic(const QRectF& r, bool filled, qreal lineWidth) {
    const qreal mx = r.center().x();
    const qreal b = r.bottom() - 11;  // r.bottom() is maxY here: y grows upwards
    QPainterPath body;
    body.addRoundedRect(QRectF(mx - 3, b, 6, 9), 3, 3);
    Parts parts;
    // Filling only adds the interior; the body's contour is drawn either way.
    if (filled) parts.push_back(body);
    parts.push_back(stroked(body, lineWidth));
    // From 200 to 340 degrees the arc passes through 270, its lowest point, so the cradle opens
    // upwards. That point is b - 5, where the stem below begins.
    parts.push_back(stroked(arc({mx, b - 0.5}, 4.5, 200, 340), lineWidth));
    parts.push_back(stroked(line({mx, b - 5}, {mx, r.top() + 1.5}), lineWidth));
    parts.push_back(stroked(line({mx - 3, r.top() + 1.5}, {mx + 3, r.top() + 1.5}), lineWidth));
    return parts;
}

Parts soundWaves(const QRectF& r) {
    const QPointF centre(r.center().x(), r.bottom() - 6.5);
    return {stroked(arc(centre, 7, 70, 110), 1.1), stroked(arc(centre, 10, 70, 110), 1.1)};
}

Parts dottedRing(const QRectF& r) {
    QPainterPath dots;
    for (int i = 0; i < 8; ++i) {
        const qreal radians = i * 45 * std::numbers::pi / 180;
        // Neighbouring centres lie about 5 units apart and each dot has radius 1, so the dots
        // never overlap and can share one path.
        dots.addEllipse(QPointF(r.center().x() + 6.5 * std::cos(radians), r.center().y() + 6.5 * std::sin(radians)), 1,
                        1);
    }
    return {dots};
}

Parts bang(const QRectF& r) {
    const qreal cx = r.right() - 3.5, cy = r.bottom() - 4;
    QPainterPath bar;
    // The bar runs from cy - 4.5 up to cy - 0.5, and the dot's upper edge is at cy - 4.7, which
    // leaves a gap of 0.2 between them.
    bar.addRoundedRect(QRectF(cx - 0.7, cy - 4.5, 1.4, 4), 0.7, 0.7);
    QPainterPath dot;
    dot.addEllipse(QRectF(cx - 0.8, cy - 6.3, 1.6, 1.6));
    return {bar, dot};
}

Parts glyph(Variant variant, const QRectF& r) {
    Parts parts;
    const auto add = [&parts](Parts more) { parts.insert(parts.end(), more.begin(), more.end()); };
    switch (variant) {
        case Variant::idle: add(mic(r, false, 1.4)); break;
        case Variant::recording: add(mic(r, true, 1.4)); break;
        case Variant::transcribing:
            add(mic(r, false, 1.4));
            add(soundWaves(r));
            break;
        case Variant::loading: add(dottedRing(r)); break;
        case Variant::warning:
            add(mic(r, false, 1.4));
            add(bang(r));
            break;
    }
    return parts;
}

// WCAG 2 relative luminance.
qreal luminance(const QColor& color) {
    // Undoes the sRGB transfer curve for a channel from 0 to 1. The weights below add up to 1, so
    // black gives 0 and white 1.
    const auto linear = [](qreal v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) + 0.0722 * linear(color.blueF());
}

// The luminance that contrasts as much with black as with white.
const qreal midLuminance = std::sqrt(0.05 * 1.05) - 0.05;

}  // namespace

QColor inkFor(const QColor& textColor) { return luminance(textColor) > midLuminance ? Qt::white : Qt::black; }

QColor outlineFor(const QColor& ink) { return luminance(ink) > midLuminance ? Qt::black : Qt::white; }

// Fills with the painter's brush and ignores its pen. The caller must have flipped the painter, or
// the microphone comes out upside down.
void drawMic(QPainter& painter, const QRectF& r, bool filled, qreal lineWidth) {
    for (const auto& part : mic(r, filled, lineWidth)) painter.fillPath(part, painter.brush());
}

QImage render(Variant variant, const QColor& ink, qreal devicePixelRatio) {
    const int pixels = static_cast<int>(std::lround(size * devicePixelRatio));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    // Lets the painter work in logical units, so the same geometry fills the image at ratio 2,
    // with twice the pixels each way.
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The geometry is given with y growing upwards from the bottom edge.
    painter.translate(0, size);
    // Together with the translation, y = 0 lands on the lower edge and y = size on the upper one.
    painter.scale(1, -1);
    const Parts parts = glyph(variant, QRectF(0, 0, size, size));
    // Every part's outline goes under every part's glyph, so that one part's outline never hides another.
    const QColor outline = outlineFor(ink);
    // A stroke is centred on the edge, so its inner half ends up under the ink; the doubled width
    // leaves outlineWidth showing outside.
    const QPen outlinePen(outline, 2 * outlineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    for (const auto& part : parts) {
        painter.fillPath(part, outline);
        painter.strokePath(part, outlinePen);
    }
    for (const auto& part : parts) painter.fillPath(part, ink);
    return image;
}

QIcon make(Variant variant, const QColor& ink) {
    QIcon icon;
    // Gives Qt a sharp pixmap for both normal and double-density screens.
    for (const qreal ratio : {1.0, 2.0}) icon.addPixmap(QPixmap::fromImage(render(variant, ink, ratio)));
    return icon;
}

}  // namespace parlo::StatusIcon

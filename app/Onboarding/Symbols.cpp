/*
 * Draws a set of small vector pictures and wraps one of them in a widget. paintSymbol moves and
 * scales the painter so that the pictures can be written in 18-unit coordinates, draws the chosen
 * one, and puts the painter's state back at the end. SymbolView stores a symbol and its color and
 * passes them on at each paint event, with its whole area as the box.
 */
#include "app/Onboarding/Symbols.h"

#include <QPainter>
#include <QPainterPath>

#include "app/Menu/StatusIcon.h"

namespace parlo {
namespace {

// The width counts in the painter's scaled units: inside paintSymbol, 1.6 in a 36-pixel box comes
// out 3.2 pixels wide.
QPen strokePen(const QColor& color, qreal width) {
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

}  // namespace

void paintSymbol(QPainter& painter, Symbol symbol, const QRectF& box, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Every symbol is drawn on an 18-unit square, scaled into the box.
    const qreal unit = std::min(box.width(), box.height()) / 18;
    // Centres the square in a box that is not one: for 40 by 36 at the origin the unit is 2 and
    // the offset is (20 - 18, 18 - 18) = (2, 0). It must come before the scale, as it is in the
    // caller's coordinates.
    painter.translate(box.center().x() - 9 * unit, box.center().y() - 9 * unit);
    painter.scale(unit, unit);
    const QPen pen = strokePen(color, 1.6);
    switch (symbol) {
        case Symbol::mic: {
            // Turns the y axis over: a point at y lands at 18 - y, so drawMic's origin is the
            // bottom left corner.
            painter.translate(0, 18);
            painter.scale(1, -1);
            painter.setBrush(color);
            StatusIcon::drawMic(painter, QRectF(0, 0, 18, 18), true, 1.6);
            break;
        }
        case Symbol::checkmark:
            painter.setPen(strokePen(color, 2.2));
            painter.drawPolyline(QPolygonF({{3.5, 9.5}, {7.5, 13.5}, {14.5, 4.5}}));
            break;
        case Symbol::checkmarkCircle:
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            painter.drawEllipse(QRectF(1, 1, 16, 16));
            painter.setPen(strokePen(Qt::white, 2));
            painter.drawPolyline(QPolygonF({{5.5, 9.3}, {8, 11.8}, {12.8, 6.5}}));
            break;
        case Symbol::arrowRight:
            painter.setPen(pen);
            painter.drawLine(QPointF(3, 9), QPointF(15, 9));
            painter.drawPolyline(QPolygonF({{10, 4}, {15, 9}, {10, 14}}));
            break;
        case Symbol::altKey: {
            painter.setPen(strokePen(color, 1.3));
            painter.drawRoundedRect(QRectF(1.5, 3, 15, 12), 2.5, 2.5);
            QFont font = painter.font();
            // In pixels, so that under the scale the letters grow with the box; a point size would
            // also depend on the screen's resolution.
            font.setPixelSize(6);
            font.setBold(true);
            painter.setFont(font);
            painter.drawText(QRectF(1.5, 3, 15, 12), Qt::AlignCenter, "Alt");
            break;
        }
        case Symbol::document: {
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            QPainterPath page;
            page.moveTo(4, 1.5);
            page.lineTo(11, 1.5);
            page.lineTo(15, 5.5);
            page.lineTo(15, 16.5);
            page.lineTo(4, 16.5);
            page.closeSubpath();
            painter.drawPath(page);
            painter.setPen(strokePen(Qt::white, 1.2));
            for (const qreal y : {8.0, 11.0, 14.0}) painter.drawLine(QPointF(6.5, y), QPointF(12.5, y));
            break;
        }
        case Symbol::lockShield: {
            QPainterPath shield;
            shield.moveTo(9, 1);
            shield.cubicTo(11.5, 2.5, 14, 3, 16, 3);
            shield.cubicTo(16, 10, 14, 14.5, 9, 17);
            shield.cubicTo(4, 14.5, 2, 10, 2, 3);
            shield.cubicTo(4, 3, 6.5, 2.5, 9, 1);
            painter.fillPath(shield, color);
            painter.setPen(Qt::NoPen);
            painter.setBrush(Qt::white);
            painter.drawRoundedRect(QRectF(6, 8.5, 6, 4.5), 1, 1);
            painter.setPen(strokePen(Qt::white, 1.2));
            painter.setBrush(Qt::NoBrush);
            // Angles count in sixteenths of a degree, counter-clockwise from three o'clock, so
            // this is the upper half of the ellipse. Its ends lie at y = 5.5 + 3 = 8.5, on the top
            // edge of the lock's body.
            painter.drawArc(QRectF(7, 5.5, 4, 6), 0, 180 * 16);
            break;
        }
        case Symbol::accessibility:
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            painter.drawEllipse(QPointF(9, 3), 2, 2);
            painter.setPen(pen);
            painter.drawLine(QPointF(3, 7), QPointF(15, 7));
            painter.drawLine(QPointF(9, 7), QPointF(9, 11));
            painter.drawPolyline(QPolygonF({{5.5, 16.5}, {9, 11}, {12.5, 16.5}}));
            break;
        case Symbol::keyboard:
            painter.setPen(strokePen(color, 1.3));
            painter.drawRoundedRect(QRectF(1, 4, 16, 10), 2, 2);
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            // The last key ends at x = 3.2 + 4 * 2.5 + 1.4 = 14.6 and y = 8.5 + 1.4 = 9.9, which
            // leaves room in the frame for the long bar at y = 11.
            for (int row = 0; row < 2; ++row) {
                for (int column = 0; column < 5; ++column)
                    painter.drawRect(QRectF(3.2 + column * 2.5, 6 + row * 2.5, 1.4, 1.4));
            }
            painter.drawRect(QRectF(5.5, 11, 7, 1.4));
            break;
    }
    painter.restore();
}

SymbolView::SymbolView(Symbol symbol, int size, QColor color, QWidget* parent)
    : QWidget(parent), symbol_(symbol), color_(color) {
    setFixedSize(size, size);
}

void SymbolView::setColor(const QColor& color) {
    color_ = color;
    // Without this the old color would stay on screen until something else caused a repaint.
    update();
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintSymbol(painter, symbol_, rect(), color_);
}

}  // namespace parlo

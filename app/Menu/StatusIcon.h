#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QRectF>

class QPainter;

// The tray icon: an 18 x 18 point monochrome image in one of five variants, drawn in the tray's text colour.
namespace parlo::StatusIcon {

enum class Variant { idle, recording, transcribing, loading, warning };

inline constexpr int size = 18;

// The variant at `devicePixelRatio` pixels per point.
QImage render(Variant variant, const QColor& color, qreal devicePixelRatio = 1.0);
// The variant at one and two pixels per point.
QIcon make(Variant variant, const QColor& color);

// The parts, in a rectangle `r` measured with y growing upwards from its bottom edge (the painter must be
// set up so); the pen and brush colour is the painter's.
void drawMic(QPainter& painter, const QRectF& r, bool filled, qreal lineWidth);
void drawSoundWaves(QPainter& painter, const QRectF& r);
void drawDottedRing(QPainter& painter, const QRectF& r);
void drawBang(QPainter& painter, const QRectF& r);

}  // namespace parlo::StatusIcon

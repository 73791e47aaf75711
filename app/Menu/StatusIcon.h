#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QRectF>

class QPainter;

// The tray icon: an 18 x 18 point image in one of five variants, a glyph in one colour ringed by an outline in
// the opposite one. X11 trays show the image as it is, on a panel of any colour, so one of the two always
// stands out from it.
namespace parlo::StatusIcon {

enum class Variant { idle, recording, transcribing, loading, warning };

inline constexpr int size = 18;
// How far the outline reaches beyond the glyph, in points.
inline constexpr qreal outlineWidth = 1;

// The glyph colour for a desktop whose text colour is `textColor`: black or white, whichever it is nearer to,
// so that glyph and outline are as far apart as colours go.
QColor inkFor(const QColor& textColor);
// The outline around a glyph of `ink`: white around a dark glyph, black around a light one.
QColor outlineFor(const QColor& ink);

// The variant with its glyph in `ink` at `devicePixelRatio` pixels per point.
QImage render(Variant variant, const QColor& ink, qreal devicePixelRatio = 1.0);
// The variant at one and two pixels per point.
QIcon make(Variant variant, const QColor& ink);

// The microphone alone, without outline, in a rectangle `r` measured with y growing upwards from its bottom
// edge (the painter must be set up so), in the painter's brush colour.
void drawMic(QPainter& painter, const QRectF& r, bool filled, qreal lineWidth);

}  // namespace parlo::StatusIcon

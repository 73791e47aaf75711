#pragma once

// How well a tray icon stands out from the panel it is shown on, by the WCAG 2 contrast ratio.
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <map>

namespace parlo::testing {

// WCAG 2 relative luminance of an sRGB colour.
inline double relativeLuminance(QRgb rgb) {
    const auto linear = [](int channel) {
        const double v = channel / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(qRed(rgb)) + 0.7152 * linear(qGreen(rgb)) + 0.0722 * linear(qBlue(rgb));
}

inline double contrastRatio(QRgb a, QRgb b) {
    const double la = relativeLuminance(a), lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A glyph is visible when at least this many of its pixels at one pixel per point stand out from the panel by
// 3:1: half of what the smallest one, the loading ring's eight dots, gives in black on a light panel; one lost
// in the panel gives none.
inline constexpr int visibleGlyphPixels = 10;
inline constexpr double visibleContrast = 3;

// Panels from black to white.
inline constexpr QRgb panels[] = {0xff000000, 0xff202020, 0xff404040, 0xff808080, 0xffc0c0c0, 0xfff0f0f0, 0xffffffff};

// What an opaque picture of an icon on its panel shows of the icon.
struct Standout {
    int differing = 0;  // pixels not of the panel's colour
    int visible = 0;    // of those, the ones at `visibleContrast` or more against the panel
    double best = 1;    // the highest ratio among them
};

inline Standout standout(const QImage& picture, QRgb panel) {
    Standout result;
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if ((pixel & RGB_MASK) == (panel & RGB_MASK)) continue;
            const double ratio = contrastRatio(pixel, panel);
            ++result.differing;
            result.visible += ratio >= visibleContrast;
            result.best = std::max(result.best, ratio);
        }
    }
    return result;
}

// The colour most of `image`'s pixels have: the panel's, in a picture of an icon on it.
inline QRgb commonestColour(const QImage& picture) {
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
    }
    return std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
}

// `icon` laid on a panel of colour `panel`, as a tray shows it.
inline QImage onPanel(const QImage& icon, QRgb panel) {
    QImage picture(icon.size(), QImage::Format_RGB32);
    picture.fill(panel);
    QImage pixels = icon.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    pixels.setDevicePixelRatio(1);
    QPainter(&picture).drawImage(QPoint(0, 0), pixels);
    return picture;
}

}  // namespace parlo::testing

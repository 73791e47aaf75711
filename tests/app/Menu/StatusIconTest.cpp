#include "app/Menu/StatusIcon.h"

#include <QDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/app/Menu/Contrast.h"
#include "tests/app/QtTestApplication.h"

namespace parlo {
namespace {

using StatusIcon::Variant;

constexpr qreal ratio = 4;  // pixels per point: fine enough to tell the parts apart

// The icon's pixel at a point given as the geometry gives it (y growing upwards from the bottom); transparent
// outside the image.
QRgb pixelAt(const QImage& image, qreal x, qreal y) {
    const int px = static_cast<int>(x * ratio), py = static_cast<int>((StatusIcon::size - y) * ratio);
    if (px < 0 || py < 0 || px >= image.width() || py >= image.height()) return 0;
    return image.pixel(px, py);
}

// Whether the black glyph (not its white outline) covers the point.
bool inkAt(const QImage& image, qreal x, qreal y) {
    const QRgb pixel = pixelAt(image, x, y);
    return qAlpha(pixel) > 192 && qGray(pixel) < 128;
}

// Whether nothing covers the point, neither glyph nor outline.
bool clearAt(const QImage& image, qreal x, qreal y) { return qAlpha(pixelAt(image, x, y)) == 0; }

// Whether any pixel differs between the images outside `area` (points, y upwards).
bool differOutside(const QImage& a, const QImage& b, const QRectF& area) {
    for (int py = 0; py < a.height(); ++py) {
        for (int px = 0; px < a.width(); ++px) {
            const QPointF point((px + 0.5) / ratio, StatusIcon::size - (py + 0.5) / ratio);
            if (!area.contains(point) && a.pixel(px, py) != b.pixel(px, py)) return true;
        }
    }
    return false;
}

QImage icon(Variant variant) { return StatusIcon::render(variant, Qt::black, ratio); }

TEST(StatusIconTest, EachVariantShowsWhatItStandsFor) {
    testing::qtApplication();
    const QImage idle = icon(Variant::idle), recording = icon(Variant::recording),
                 transcribing = icon(Variant::transcribing), loading = icon(Variant::loading),
                 warning = icon(Variant::warning);
    ASSERT_EQ(idle.size(), QSize(72, 72));
    // The microphone: body from y 7 to 16 around x 9, stand down to y 1.5.
    EXPECT_TRUE(inkAt(idle, 6, 11.5));    // the body's left edge
    EXPECT_TRUE(clearAt(idle, 9, 11.5));  // hollow inside
    EXPECT_TRUE(inkAt(idle, 9, 1.5));     // the base
    // Ringed by the outline a point wide, in white around the black glyph.
    EXPECT_EQ(pixelAt(idle, 4.8, 11.5), qRgba(255, 255, 255, 255));
    EXPECT_EQ(pixelAt(idle, 7.2, 11.5), qRgba(255, 255, 255, 255));
    EXPECT_TRUE(clearAt(idle, 4, 11.5));
    // Recording fills the body and changes nothing else (the stroke's half-width around it included).
    EXPECT_TRUE(inkAt(recording, 9, 11.5));
    EXPECT_FALSE(differOutside(idle, recording, QRectF(5.2, 6.2, 7.6, 10.6)));
    // Loading is the dotted ring alone: no microphone.
    EXPECT_TRUE(inkAt(loading, 9 + 6.5, 9));
    EXPECT_TRUE(inkAt(loading, 9, 9 + 6.5));
    EXPECT_TRUE(clearAt(loading, 6, 11.5));
    EXPECT_FALSE(inkAt(loading, 9, 1.5));
    // Transcribing adds the sound waves, of which only the inner arc's lower edge (and its outline below it)
    // reaches into the image.
    EXPECT_TRUE(inkAt(transcribing, 7, 17.9));
    EXPECT_TRUE(inkAt(transcribing, 11, 17.9));
    EXPECT_FALSE(inkAt(idle, 7, 17.9));
    EXPECT_FALSE(differOutside(idle, transcribing, QRectF(0, 16, 18, 2)));
    // Warning adds the exclamation mark in the top right corner.
    EXPECT_TRUE(inkAt(warning, 14.5, 11.5));
    EXPECT_TRUE(inkAt(warning, 14.5, 8.5));
    EXPECT_FALSE(inkAt(idle, 14.5, 11.5));

    // Reference images for a reviewer: PARLO_UPDATE_REFERENCE_IMAGES=1 rewrites them.
    if (std::getenv("PARLO_UPDATE_REFERENCE_IMAGES")) {
        const QString folder = QString(PARLO_SOURCE_ROOT) + "/tests/app/Menu/reference";
        QDir().mkpath(folder);
        const std::pair<const char*, QImage> images[] = {{"idle", idle},
                                                         {"recording", recording},
                                                         {"transcribing", transcribing},
                                                         {"loading", loading},
                                                         {"warning", warning}};
        for (const auto& [name, image] : images) image.save(folder + "/status-" + name + ".png");
    }
}

// The glyph in either colour with its outline in the other: one of the two stands out from a panel of any
// colour, at one and at two pixels per point.
TEST(StatusIconTest, EveryVariantStandsOutOnAnyPanel) {
    testing::qtApplication();
    for (const Variant variant :
         {Variant::idle, Variant::recording, Variant::transcribing, Variant::loading, Variant::warning}) {
        for (const QColor ink : {QColor(Qt::black), QColor(Qt::white)}) {
            for (const int pixelsPerPoint : {1, 2}) {
                const QImage image = StatusIcon::render(variant, ink, pixelsPerPoint);
                for (const QRgb panel : testing::panels) {
                    const auto seen = testing::standout(testing::onPanel(image, panel), panel);
                    EXPECT_GE(seen.visible, testing::visibleGlyphPixels * pixelsPerPoint * pixelsPerPoint)
                        << "variant " << static_cast<int>(variant) << ", ink " << ink.name().toStdString() << ", "
                        << pixelsPerPoint << "x, panel " << QColor(panel).name().toStdString() << ": " << seen.differing
                        << " pixels differ, the best at " << seen.best << ":1";
                }
            }
        }
    }
}

// The glyph is black or white, whichever the desktop's text colour is nearer to.
TEST(StatusIconTest, TheInkIsBlackOrWhiteAfterTheTextColour) {
    struct Case {
        QColor text;
        QColor ink;
    };
    const Case cases[] = {
        {Qt::black, Qt::black},
        {QColor(0x1a, 0x23, 0x7e), Qt::black},  // dark blue
        {QColor(0x60, 0x60, 0x60), Qt::black},
        {QColor(0x80, 0x80, 0x80), Qt::white},
        {QColor(0xdd, 0xdd, 0xdd), Qt::white},
        {Qt::white, Qt::white},
    };
    for (const auto& c : cases) EXPECT_EQ(StatusIcon::inkFor(c.text), c.ink) << c.text.name().toStdString();
}

}  // namespace
}  // namespace parlo

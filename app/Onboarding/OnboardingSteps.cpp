/*
 * Builds and paints the four onboarding pages out of small widgets that draw themselves. The
 * welcome and done pages are fixed once built; the permissions page hands each announced
 * permission map on to its cards, and the download page answers changes of the downloader's fields
 * by passing their values to the ring and the labels. Nothing here moves from page to page.
 * Colours go through three helpers: widgets that ask for them while painting follow a new palette,
 * while labels and tiles keep those they were built with.
 */
#include "app/Onboarding/OnboardingSteps.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QVBoxLayout>

#include <cmath>

#include "app/Texts.h"

namespace parlo {
namespace {

// Multiplies the alpha the colour already has: a palette colour at 0.5 asked for at 0.14 ends at
// 0.07, not 0.14.
QColor withOpacity(QColor color, qreal opacity) {
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

// A square tile with a rounded, gradient-filled background and a symbol on it.
class Tile : public QWidget {
public:
    Tile(Symbol symbol, int size, qreal radius, qreal symbolSize, QColor from, QColor to, QColor ink,
         QWidget* parent = nullptr)
        : QWidget(parent), symbol_(symbol), radius_(radius), symbolSize_(symbolSize), from_(from), to_(to), ink_(ink) {
        setFixedSize(size, size);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
        gradient.setColorAt(0, from_);
        gradient.setColorAt(1, to_);
        QPainterPath shape;
        // One pixel in from the widget's edge, so the smoothed outline isn't cut off. A radius
        // over half the side is limited to it, which makes the 96-pixel tile of radius 48 a circle
        // 94 across.
        shape.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius_, radius_);
        painter.fillPath(shape, gradient);
        // QRect::center() is in whole pixels: 15 for a 32-pixel tile, so a 16-pixel symbol starts
        // at 15 - 8 + 0.5 = 7.5.
        const QRectF box(rect().center().x() - symbolSize_ / 2 + 0.5, rect().center().y() - symbolSize_ / 2 + 0.5,
                         symbolSize_, symbolSize_);
        paintSymbol(painter, symbol_, box, ink_);
    }

private:
    Symbol symbol_;
    qreal radius_, symbolSize_;
    QColor from_, to_, ink_;
};

QWidget* featureRow(Symbol symbol, const QString& title, const QString& subtitle, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    // Made without a parent: the layout is already set on `row`, so adding the tile to it hands
    // the tile to `row`. Equal gradient ends make a flat tint.
    layout->addWidget(new Tile(symbol, 32, 9, 16, accentColor(0.14), accentColor(0.14), accentColor()));
    auto* words = new QVBoxLayout;
    words->setSpacing(1);
    words->addWidget(plainLabel(title, 10, QFont::DemiBold, QApplication::palette().color(QPalette::WindowText), row));
    words->addWidget(plainLabel(subtitle, 9, QFont::Normal, secondaryColor(), row));
    layout->addLayout(words);
    layout->addStretch();
    return row;
}

// The key cap of the right Alt key.
class KeyCap : public QWidget {
public:
    explicit KeyCap(QWidget* parent = nullptr) : QWidget(parent) { setFixedSize(92, 92); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The cap spans 2 to 90 across and 2 to 88 down; the two extra pixels below are for the
        // shadow, which is the same shape moved down by 2.
        const QRectF cap = QRectF(rect()).adjusted(2, 2, -2, -4);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 30));
        painter.drawRoundedRect(cap.translated(0, 2), 16, 16);
        painter.setBrush(QApplication::palette().color(QPalette::Base));
        painter.drawRoundedRect(cap, 16, 16);
        painter.setPen(QPen(secondaryColor(0.2), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(cap, 16, 16);
        paintSymbol(painter, Symbol::altKey, QRectF(cap.center().x() - 19, cap.top() + 12, 38, 38),
                    QApplication::palette().color(QPalette::WindowText));
        QFont font = painter.font();
        font.setPointSizeF(7);
        font.setBold(true);
        font.setLetterSpacing(QFont::AbsoluteSpacing, 1.6);
        painter.setFont(font);
        painter.setPen(secondaryColor());
        painter.drawText(QRectF(cap.left(), cap.bottom() - 28, cap.width(), 20), Qt::AlignCenter, texts::keyCapLabel);
    }
};

}  // namespace

QColor accentColor(qreal opacity) { return withOpacity(QApplication::palette().color(QPalette::Highlight), opacity); }
QColor secondaryColor(qreal opacity) {
    return withOpacity(QApplication::palette().color(QPalette::PlaceholderText), opacity);
}
// Fixed rather than taken from the palette, so the granted state keeps its colour when the theme
// changes.
QColor grantedColor(qreal opacity) { return withOpacity(QColor(52, 168, 83), opacity); }

QLabel* plainLabel(const QString& text, qreal pointSize, int weight, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // The download page puts error messages in such a label, and a QLabel left to detect the
    // format could take part of one for markup.
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSizeF(pointSize);
    font.setWeight(static_cast<QFont::Weight>(weight));
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

// ---- Welcome ----

WelcomeStep::WelcomeStep(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(24);
    layout->addStretch();
    auto* brand = new Tile(Symbol::mic, 124, 30, 64, accentColor(), accentColor(0.65), Qt::white, this);
    layout->addWidget(brand, 0, Qt::AlignHCenter);
    auto* title = plainLabel(texts::welcomeTitle, 30, QFont::Bold, palette().color(QPalette::WindowText), this);
    auto* subtitle = plainLabel(texts::welcomeSubtitle, 13, QFont::Normal, secondaryColor(), this);
    auto* words = new QVBoxLayout;
    words->setSpacing(6);
    words->addWidget(title, 0, Qt::AlignHCenter);
    words->addWidget(subtitle, 0, Qt::AlignHCenter);
    layout->addLayout(words);
    auto* features = new QVBoxLayout;
    features->setSpacing(10);
    features->setContentsMargins(0, 6, 0, 0);
    features->addWidget(featureRow(Symbol::altKey, texts::featureHoldTitle, texts::featureHoldSubtitle, this));
    features->addWidget(featureRow(Symbol::document, texts::featureCursorTitle, texts::featureCursorSubtitle, this));
    features->addWidget(featureRow(Symbol::lockShield, texts::featureLocalTitle, texts::featureLocalSubtitle, this));
    layout->addLayout(features);
    layout->addStretch();
}

// ---- Permissions ----

QString PermissionCard::title(Permission permission) {
    // No default case, so that a compiler can warn here when a Permission is added. Without a case
    // of its own, a value gets an empty title and explanation and the microphone symbol from the
    // three functions.
    switch (permission) {
        case Permission::microphone: return texts::microphoneTitle;
        case Permission::accessibility: return texts::accessibilityTitle;
        case Permission::inputMonitoring: return texts::inputMonitoringTitle;
    }
    return {};
}

QString PermissionCard::explanation(Permission permission) {
    switch (permission) {
        case Permission::microphone: return texts::microphoneExplanation;
        case Permission::accessibility: return texts::accessibilityExplanation;
        case Permission::inputMonitoring: return texts::inputMonitoringExplanation;
    }
    return {};
}

Symbol PermissionCard::symbol(Permission permission) {
    switch (permission) {
        case Permission::microphone: return Symbol::mic;
        case Permission::accessibility: return Symbol::accessibility;
        case Permission::inputMonitoring: return Symbol::keyboard;
    }
    return Symbol::mic;
}

// granted_ starts as the opposite of `granted`, so the setGranted() call at the end cannot return
// early and sets the visibility of both the tick and the button. For false it starts true, and the
// call hides the tick and shows the button.
PermissionCard::PermissionCard(Permission permission, bool granted, QWidget* parent)
    : QWidget(parent), granted_(!granted) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(14);
    icon_ = new SymbolView(symbol(permission), 22, accentColor(), this);
    // A 40 x 40 holder that keeps the icon over the tinted square paintEvent() draws; its size and
    // the left margin of 14 are repeated there and have to agree.
    auto* iconBox = new QWidget(this);
    iconBox->setFixedSize(40, 40);
    auto* iconLayout = new QHBoxLayout(iconBox);
    iconLayout->setContentsMargins(0, 0, 0, 0);
    iconLayout->addWidget(icon_, 0, Qt::AlignCenter);
    layout->addWidget(iconBox);
    auto* words = new QVBoxLayout;
    words->setSpacing(2);
    words->addWidget(plainLabel(title(permission), 10.5, QFont::DemiBold, palette().color(QPalette::WindowText), this));
    words->addWidget(plainLabel(explanation(permission), 9, QFont::Normal, secondaryColor(), this));
    layout->addLayout(words);
    layout->addStretch();
    check_ = new SymbolView(Symbol::checkmarkCircle, 24, grantedColor(), this);
    grantButton_ = new QPushButton(texts::grantAccess, this);
    // The card doesn't mark itself granted here: the tick appears once the polled permission map
    // says so. Just the permission is captured, so the handler doesn't depend on the card.
    QObject::connect(grantButton_, &QPushButton::clicked, [permission] {
        Permissions::request(permission);
        Permissions::openSettings(permission);
    });
    layout->addWidget(check_);
    layout->addWidget(grantButton_);
    setGranted(granted);
}

void PermissionCard::setGranted(bool granted) {
    // Polling writes a permission again even when it hasn't changed; without this check the card
    // would repaint each time.
    if (granted == granted_) return;
    granted_ = granted;
    check_->setVisible(granted);
    grantButton_->setVisible(!granted);
    icon_->setColor(granted ? grantedColor() : accentColor());
    update();
}

void PermissionCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in, so the one-pixel border covers whole pixels and stays sharp.
    const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(granted_ ? grantedColor(0.28) : secondaryColor(0.14), 1));
    painter.setBrush(QApplication::palette().color(QPalette::Base));
    painter.drawRoundedRect(card, 14, 14);
    painter.setPen(Qt::NoPen);
    painter.setBrush(granted_ ? grantedColor(0.16) : accentColor(0.14));
    painter.drawRoundedRect(QRectF(14, (height() - 40) / 2.0, 40, 40), 10, 10);
}

PermissionsStep::PermissionsStep(OnboardingState& state, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(18);
    auto* heading = new QVBoxLayout;
    heading->setSpacing(6);
    heading->setContentsMargins(0, 4, 0, 0);
    heading->addWidget(
        plainLabel(texts::permissionsTitle, 18, QFont::Bold, palette().color(QPalette::WindowText), this));
    auto* body = plainLabel(texts::permissionsBody, 10, QFont::Normal, secondaryColor(), this);
    body->setWordWrap(true);
    heading->addWidget(body);
    layout->addLayout(heading);
    auto* cards = new QVBoxLayout;
    cards->setSpacing(10);
    for (const auto permission : allPermissions) {
        auto* card = new PermissionCard(permission, false, this);
        cards_[permission] = card;
        cards->addWidget(card);
    }
    layout->addLayout(cards);
    layout->addStretch();
    permissions_ = state.permissionState.subscribe([this](const std::map<Permission, bool>& granted) {
        // Goes by the cards, not by the map: a permission with no entry yet counts as not granted.
        for (const auto& [permission, card] : cards_) {
            const auto entry = granted.find(permission);
            card->setGranted(entry != granted.end() && entry->second);
        }
    });
}

PermissionCard* PermissionsStep::card(Permission permission) const { return cards_.at(permission); }

// ---- Download ----

QString ProgressRing::displayText(double progress, bool indeterminate) {
    if (indeterminate) return "…";
    // Truncated, not rounded, so 100% isn't shown early: 0.999 gives 99%. NaN and infinity pass
    // through trunc() and are caught below, before the cast to an integer, which would be
    // undefined for them.
    const double percent = std::trunc(progress * 100);
    if (!std::isfinite(percent)) return "…";
    return QString::number(static_cast<long long>(percent)) + "%";
}

double ProgressRing::arcEnd(double progress, bool indeterminate) {
    if (indeterminate) return 0.25;
    // At least 0.02 of the circle, 7.2 degrees, so that the arc can be seen at zero. NaN is sorted
    // out first because std::clamp would not catch it.
    return std::isfinite(progress) ? std::clamp(progress, 0.02, 1.0) : 0.02;
}

ProgressRing::ProgressRing(QWidget* parent) : QWidget(parent) {
    setFixedSize(170, 170);
    fill_.setDuration(250);
    fill_.setEasingCurve(QEasingCurve::OutCubic);
    QObject::connect(&fill_, &QVariantAnimation::valueChanged, [this](const QVariant& value) {
        shown_ = value.toDouble();
        update();
    });
    spinner_.setStartValue(0.0);
    spinner_.setEndValue(360.0);
    spinner_.setDuration(1000);
    spinner_.setLoopCount(-1);
    QObject::connect(&spinner_, &QVariantAnimation::valueChanged, [this](const QVariant& value) {
        spin_ = value.toDouble();
        update();
    });
}

void ProgressRing::setProgress(double progress, bool animated) {
    // The text shows this value at once, while the arc slides to it through shown_.
    progress_ = progress;
    fill_.stop();
    // Keeps NaN and infinity out of the animation; the text shows "…" for them.
    const double target = std::isfinite(progress) ? progress : 0.0;
    if (animated) {
        // From where the arc stands, not from the last target: a new 0.5 that comes when a fill
        // from 0.2 to 0.4 has reached 0.3 goes on from 0.3.
        fill_.setStartValue(shown_);
        fill_.setEndValue(target);
        fill_.start();
    } else {
        shown_ = target;
    }
    update();
}

void ProgressRing::setIndeterminate(bool indeterminate) {
    // The download page calls this at each refresh; an unchanged state needs no new start, stop or
    // repaint.
    if (indeterminate == indeterminate_) return;
    indeterminate_ = indeterminate;
    if (indeterminate) {
        spinner_.start();
    } else {
        spinner_.stop();
        spin_ = 0;
    }
    update();
}

void ProgressRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The 10-pixel pen reaches 5 pixels to either side of this line, so the ring covers 5 to 165
    // of the 170-pixel widget.
    const QRectF ring(10, 10, 150, 150);
    painter.setPen(QPen(secondaryColor(0.14), 10));
    painter.drawEllipse(ring);
    QLinearGradient gradient(ring.topLeft(), ring.bottomRight());
    gradient.setColorAt(0, accentColor());
    gradient.setColorAt(1, accentColor(0.7));
    painter.setPen(QPen(QBrush(gradient), 10, Qt::SolidLine, Qt::RoundCap));
    // From the top, clockwise; while indeterminate a quarter that turns once a second.
    const double end = indeterminate_ ? 0.25 : arcEnd(shown_, false);
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock: 90 x 16 =
    // 1440 is the top, and subtracting spin_ turns the start clockwise. At spin_ 90 the arc starts
    // at three o'clock.
    const int start = static_cast<int>((90 - (indeterminate_ ? spin_ : 0)) * 16);
    // The negative span runs clockwise: half done is -(0.5 x 360 x 16) = -2880.
    painter.drawArc(ring, start, -static_cast<int>(end * 360 * 16));
    QFont font = painter.font();
    font.setPointSizeF(22);
    font.setWeight(QFont::DemiBold);
    font.setStyleHint(QFont::SansSerif);
    painter.setFont(font);
    painter.setPen(QApplication::palette().color(QPalette::WindowText));
    painter.drawText(ring, Qt::AlignCenter, displayText(progress_, indeterminate_));
}

QString DownloadStep::formatMB(std::int64_t bytes) {
    // Decimal megabytes without a fraction: 12,345,678 bytes read "12 MB".
    return QString::asprintf("%.0f MB", static_cast<double>(bytes) / 1'000'000.0);
}

QString DownloadStep::headline(const ModelDownloader::Phase& phase) {
    using Kind = ModelDownloader::Phase::Kind;
    switch (phase.kind) {
        case Kind::idle: return texts::downloadPreparing;
        case Kind::downloading: return texts::downloadSettingUp;
        case Kind::loading: return texts::downloadAlmostReady;
        case Kind::ready: return texts::downloadAllSet;
        case Kind::failed: return texts::downloadFailed;
    }
    return {};
}

QString DownloadStep::subtitle(const ModelDownloader::Phase& phase, std::int64_t bytesDownloaded,
                               std::int64_t bytesTotal) {
    // Comes before the byte counts, since a failed attempt leaves the counts it reached in place
    // and they would hide the reason.
    if (phase.kind == ModelDownloader::Phase::Kind::failed) return QString::fromStdString(phase.message);
    // A total of 0 would read as "0 MB", so the note stands in for the counts until there is one.
    if (bytesTotal < 1) return texts::downloadNote;
    return texts::downloadBytes.arg(formatMB(bytesDownloaded), formatMB(bytesTotal));
}

// Holds the downloader by reference, so it has to outlive the page. The two labels are created
// empty and get their text from refresh() alone.
DownloadStep::DownloadStep(ModelDownloader& downloader, QWidget* parent) : QWidget(parent), downloader_(downloader) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(22);
    layout->addStretch();
    ring_ = new ProgressRing(this);
    layout->addWidget(ring_, 0, Qt::AlignHCenter);
    headline_ = plainLabel({}, 16, QFont::DemiBold, palette().color(QPalette::WindowText), this);
    subtitle_ = plainLabel({}, 10, QFont::Normal, secondaryColor(), this);
    subtitle_->setWordWrap(true);
    subtitle_->setAlignment(Qt::AlignHCenter);
    auto* words = new QVBoxLayout;
    words->setSpacing(6);
    words->addWidget(headline_, 0, Qt::AlignHCenter);
    words->addWidget(subtitle_);
    layout->addLayout(words);
    layout->addStretch();
    // One progress report writes the fraction and both byte counts in turn, so it can bring three
    // refreshes; refresh() has to stay cheap and bear a mix of newer and older values.
    subscriptions_.push_back(downloader.phase.subscribe([this](const auto&) { refresh(); }));
    subscriptions_.push_back(downloader.fractionCompleted.subscribe([this](double) { refresh(); }));
    subscriptions_.push_back(downloader.bytesDownloaded.subscribe([this](std::int64_t) { refresh(); }));
    subscriptions_.push_back(downloader.bytesTotal.subscribe([this](std::int64_t) { refresh(); }));
}

void DownloadStep::refresh() {
    const auto& phase = downloader_.phase.value();
    // The load reports no progress of its own, so the ring turns instead of filling.
    ring_->setIndeterminate(phase.kind == ModelDownloader::Phase::Kind::loading);
    // setProgress() stops the fill under way, so a refresh with the same fraction, such as one for
    // a byte count, must leave it alone.
    if (ring_->progress() != downloader_.fractionCompleted.value())
        ring_->setProgress(downloader_.fractionCompleted.value());
    headline_->setText(headline(phase));
    subtitle_->setText(subtitle(phase, downloader_.bytesDownloaded.value(), downloader_.bytesTotal.value()));
}

// ---- Done ----

DoneStep::DoneStep(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(22);
    layout->addStretch();
    layout->addWidget(new Tile(Symbol::checkmark, 96, 48, 44, grantedColor(0.18), grantedColor(0.18), grantedColor(),
                               this),
                      0, Qt::AlignHCenter);
    auto* words = new QVBoxLayout;
    words->setSpacing(4);
    words->addWidget(plainLabel(texts::doneTitle, 18, QFont::Bold, palette().color(QPalette::WindowText), this), 0,
                     Qt::AlignHCenter);
    words->addWidget(plainLabel(texts::doneSubtitle, 10, QFont::Normal, secondaryColor(), this), 0, Qt::AlignHCenter);
    layout->addLayout(words);
    auto* keys = new QHBoxLayout;
    keys->setSpacing(16);
    keys->setContentsMargins(0, 4, 0, 0);
    keys->addStretch();
    keys->addWidget(new KeyCap(this));
    keys->addWidget(new SymbolView(Symbol::arrowRight, 20, secondaryColor(), this));
    keys->addWidget(new Tile(Symbol::mic, 92, 16, 40, accentColor(), accentColor(0.7), Qt::white, this));
    keys->addStretch();
    layout->addLayout(keys);
    auto* hint = plainLabel(texts::doneHint, 10, QFont::Normal, secondaryColor(), this);
    // Centres each wrapped line inside the label; the label itself takes the layout's full width,
    // as it is added without an alignment.
    hint->setAlignment(Qt::AlignHCenter);
    hint->setWordWrap(true);
    hint->setContentsMargins(0, 4, 0, 0);
    layout->addWidget(hint);
    layout->addStretch();
}

}  // namespace parlo

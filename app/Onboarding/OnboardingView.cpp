/*
 * Shows one page of a step sequence at a time above a footer with progress dots and one button,
 * all driven by a shared OnboardingState. The constructor builds the page area and footer, then
 * subscribes to the step, the permissions and the download phase. A step change goes through
 * showStep, which swaps the page, and then refreshFooter; the other two changes need only
 * refreshFooter, which reads its values afresh from the state. A button press travels the other
 * way, into the state's advance().
 */
#include "app/Onboarding/OnboardingView.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QRadialGradient>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/Onboarding/OnboardingSteps.h"
#include "app/Texts.h"

namespace parlo {
namespace {

using Step = OnboardingState::Step;
using Kind = ModelDownloader::Phase::Kind;

// The page change: about the spring the pages were designed with (response 0.45 s, damping 0.85).
constexpr int pageChangeMilliseconds = 450;

// Slides and fades a page at the same time. The effect and the animation group belong to the
// widget, so deleting the page takes them with it. At the end an outgoing page is deleted through
// the event loop, while an incoming one drops its effect, which also destroys that effect.
void animate(QWidget* widget, QPoint from, QPoint to, qreal fromOpacity, qreal toOpacity, bool deleteAfter) {
    auto* effect = new QGraphicsOpacityEffect(widget);
    widget->setGraphicsEffect(effect);
    auto* group = new QParallelAnimationGroup(widget);
    auto* move = new QPropertyAnimation(widget, "pos", group);
    move->setStartValue(from);
    move->setEndValue(to);
    move->setDuration(pageChangeMilliseconds);
    move->setEasingCurve(QEasingCurve::OutCubic);
    auto* fade = new QPropertyAnimation(effect, "opacity", group);
    fade->setStartValue(fromOpacity);
    fade->setEndValue(toOpacity);
    fade->setDuration(pageChangeMilliseconds);
    group->addAnimation(move);
    group->addAnimation(fade);
    QObject::connect(group, &QAbstractAnimation::finished, widget, [widget, deleteAfter] {
        if (deleteAfter) {
            widget->deleteLater();
        } else {
            widget->setGraphicsEffect(nullptr);
        }
    });
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace

StepIndicator::StepIndicator(int total, QWidget* parent) : QWidget(parent), total_(total) {
    // One long dot plus total - 1 short ones, each with a gap of 6: four dots need 22 + 3 * 13 =
    // 61. The sum is the same whichever dot is current, so the width can stay fixed. paintEvent
    // repeats these numbers and must change with them.
    setFixedSize(22 + (total - 1) * (7 + 6), 7);
}

QColor StepIndicator::fill(int index, int current) {
    if (index == current) return accentColor();
    return index < current ? accentColor(0.45) : secondaryColor(0.22);
}

void StepIndicator::setCurrent(int current) {
    current_ = current;
    update();
}

void StepIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    qreal x = 0;
    for (int i = 0; i < total_; ++i) {
        // With the second of four dots current, they start at 0, 13, 41 and 54, and the last ends
        // at 61.
        const qreal width = i == current_ ? 22 : 7;
        painter.setBrush(fill(i, current_));
        painter.drawRoundedRect(QRectF(x, 0, width, 7), 3.5, 3.5);
        x += width + 6;
    }
}

QString OnboardingView::buttonTitle(Step step, const ModelDownloader::Phase& phase) {
    // There is no default case, so compiler switch warnings can point out a step added later
    // without a title.
    switch (step) {
        case Step::welcome: return texts::buttonGetStarted;
        case Step::permissions: return texts::buttonContinue;
        case Step::downloading:
            if (phase.kind == Kind::ready) return texts::buttonContinue;
            return phase.kind == Kind::failed ? texts::buttonTryAgain : texts::buttonPleaseWait;
        case Step::done: return texts::buttonDone;
    }
    return {};
}

bool OnboardingView::buttonDisabled(Step step, bool allPermissionsGranted, const ModelDownloader::Phase& phase) {
    switch (step) {
        case Step::welcome: return false;
        case Step::permissions: return !allPermissionsGranted;
        // A failed download keeps the button enabled, because it then offers another try; the
        // remaining phases except ready block it.
        case Step::downloading: return phase.kind != Kind::ready && phase.kind != Kind::failed;
        case Step::done: return false;
    }
    return false;
}

OnboardingView::OnboardingView(OnboardingState& state, QWidget* parent) : QWidget(parent), state_(state) {
    setMinimumSize(width, height);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    content_ = new QWidget(this);
    content_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout->addWidget(content_, 1);
    auto* footer = new QWidget(this);
    // paintEvent looks the footer up by this name to place the divider, so the two strings must
    // stay equal.
    footer->setObjectName("footer");
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(22, 16, 22, 16);
    indicator_ = new StepIndicator(4, footer);
    row->addWidget(indicator_);
    row->addStretch();
    button_ = new QPushButton(footer);
    button_->setMinimumWidth(120);
    button_->setLayoutDirection(Qt::RightToLeft);  // the arrow after the title
    QFont font = button_->font();
    font.setWeight(QFont::DemiBold);
    button_->setFont(font);
    button_->setAutoDefault(false);
    row->addWidget(button_);
    layout->addWidget(footer);
    QObject::connect(button_, &QPushButton::clicked, [this] { state_.advance(); });
    // The window's default action: Return and Enter press the button while it is enabled.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        // Going through click() gives the keys the same path as the mouse: the clicked signal,
        // then advance().
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, [this] {
            if (button_->isEnabled()) button_->click();
        });
    }
    // Subscribing comes after the widgets are built because the callbacks use content_, indicator_
    // and button_.
    subscriptions_.push_back(state.step.subscribe([this](Step step) {
        showStep(step, page_ != nullptr);  // the first page just appears
        refreshFooter();
    }));
    subscriptions_.push_back(state.permissionState.subscribe([this](const auto&) { refreshFooter(); }));
    // The button follows the download too (the page's own announcements would only reach it a poll later).
    subscriptions_.push_back(state.downloader.phase.subscribe([this](const auto&) { refreshFooter(); }));
}

// The callbacks capture this, so they are dropped before the other members and the child widgets
// go.
OnboardingView::~OnboardingView() { subscriptions_.clear(); }

QWidget* OnboardingView::makePage(Step step) {
    switch (step) {
        case Step::welcome: return new WelcomeStep(content_);
        case Step::permissions: return new PermissionsStep(state_, content_);
        case Step::downloading: return new DownloadStep(state_.downloader, content_);
        case Step::done: return new DoneStep(content_);
    }
    return nullptr;
}

void OnboardingView::showStep(Step step, bool animated) {
    QWidget* old = page_;
    page_ = makePage(step);
    page_->setContentsMargins(36, 28, 36, 28);
    // content_ has no layout of its own, so the page is sized by hand here and again in
    // resizeEvent.
    page_->setGeometry(content_->rect());
    page_->show();
    if (!old) return;
    if (!animated) {
        old->deleteLater();
        return;
    }
    // At a width of 480 the new page moves from x = 480 to 0 while the old one moves from 0 to
    // -480. page_ already names the new page, so only the animation still refers to the old one.
    const int across = content_->width();
    animate(page_, QPoint(across, 0), QPoint(0, 0), 0, 1, false);
    animate(old, QPoint(0, 0), QPoint(-across, 0), 1, 0, true);
}

void OnboardingView::refreshFooter() {
    const Step step = state_.step.value();
    const auto& phase = state_.downloader.phase.value();
    // The step's numeric value serves as the dot index, so the enumerators must run from 0 in page
    // order.
    indicator_->setCurrent(static_cast<int>(step));
    button_->setText(buttonTitle(step, phase));
    const bool arrow = step == Step::welcome || step == Step::permissions;
    button_->setIcon(arrow ? QIcon(QPixmap::fromImage([&] {
        // 32 pixels at a ratio of 2 make a 16 x 16 icon that stays sharp on high-density screens.
        // The fill is needed because a new QImage starts with undefined pixels.
        QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(2);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        paintSymbol(painter, Symbol::arrowRight, QRectF(0, 0, 16, 16), button_->palette().color(QPalette::ButtonText));
        return image;
    }()))
                           : QIcon());
    button_->setEnabled(!buttonDisabled(step, state_.allPermissionsGranted(), phase));
}

void OnboardingView::resizeEvent(QResizeEvent*) {
    // The layout has sized the content area already; the page follows it.
    if (page_) page_->setGeometry(content_->rect());
}

void OnboardingView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    QRadialGradient glow(QPointF(0, 0), 376);
    // The glow keeps its full tint for the first 20 pixels from the top left corner, then fades
    // out at 376.
    glow.setColorAt(20.0 / 376, accentColor(0.10));
    glow.setColorAt(1, Qt::transparent);
    painter.fillRect(rect(), glow);
    // The footer's divider.
    const int footerTop = QWidget::height() - findChild<QWidget*>("footer")->height();
    // QWidget:: is spelled out because the view's constants width and height hide the inherited
    // methods.
    painter.fillRect(QRect(0, footerTop, QWidget::width(), 1), secondaryColor(0.2));
}

}  // namespace parlo

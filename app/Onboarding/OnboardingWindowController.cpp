/*
 * Ties the onboarding state, its view and a fixed-size top-level window together, and passes the
 * state's finish signal on to the owner once the window is closed.
 */
#include "app/Onboarding/OnboardingWindowController.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "app/Texts.h"

namespace parlo {

OnboardingWindowController::OnboardingWindowController(ModelDownloader& downloader,
                                                       std::chrono::milliseconds pollInterval)
    : state_(downloader, pollInterval), window_(std::make_unique<QWidget>()) {
    window_->setWindowTitle(texts::windowTitle);
    // Titled and closable only.
    window_->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new OnboardingView(state_, window_.get());
    layout->addWidget(view_);
    window_->setFixedSize(OnboardingView::width, OnboardingView::height);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // The size must be fixed first, since rect() supplies the half-size offset: a screen
        // centre of (959, 519) puts the window at (720, 230).
        window_->move(screen->availableGeometry().center() - window_->rect().center());
    }
    state_.onFinish = [this] {
        close();
        if (onFinish) onFinish();
    };
}

// Members go in reverse order, so window_ and the view it owns are destroyed before state_, which
// the view refers to.
OnboardingWindowController::~OnboardingWindowController() = default;

void OnboardingWindowController::present() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void OnboardingWindowController::close() { window_->close(); }

}  // namespace parlo

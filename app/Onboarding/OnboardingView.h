#pragma once

#include <QPushButton>
#include <QWidget>

#include <vector>

#include "app/Onboarding/OnboardingState.h"
#include "app/Published.h"

namespace parlo {

// The page dots of the footer: the current one long and in the accent colour.
class StepIndicator : public QWidget {
public:
    StepIndicator(int total, QWidget* parent = nullptr);
    void setCurrent(int current);
    int current() const { return current_; }
    // The dot's colour: accent for the current one, faded accent before it, grey after it.
    static QColor fill(int index, int current);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int total_;
    int current_ = 0;
};

// The onboarding window's content: one page at a time, sliding in from the right, and a footer with the page
// dots and the primary button (Return presses it while it is enabled).
class OnboardingView : public QWidget {
public:
    static constexpr int width = 480;
    static constexpr int height = 580;

    explicit OnboardingView(OnboardingState& state, QWidget* parent = nullptr);
    ~OnboardingView() override;

    QPushButton* primaryButton() const { return button_; }
    StepIndicator* stepIndicator() const { return indicator_; }
    // The page on show.
    QWidget* page() const { return page_; }

    static QString buttonTitle(OnboardingState::Step step, const ModelDownloader::Phase& phase);
    static bool buttonDisabled(OnboardingState::Step step, bool allPermissionsGranted,
                               const ModelDownloader::Phase& phase);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* makePage(OnboardingState::Step step);
    void showStep(OnboardingState::Step step, bool animated);
    void refreshFooter();

    OnboardingState& state_;
    QWidget* content_;
    QWidget* page_ = nullptr;
    StepIndicator* indicator_;
    QPushButton* button_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace parlo

#pragma once

#include <QLabel>
#include <QPushButton>
#include <QVariantAnimation>
#include <QWidget>

#include <cstdint>

#include "app/Model/ModelDownloader.h"
#include "app/Onboarding/OnboardingState.h"
#include "app/Onboarding/Symbols.h"
#include "app/Permissions/Permissions.h"
#include "app/Published.h"

// The four pages of the onboarding window and their drawn parts.
namespace parlo {

// The application's accent colour (the desktop's highlight colour) and its greys.
QColor accentColor(qreal opacity = 1.0);
QColor secondaryColor(qreal opacity = 1.0);
QColor grantedColor(qreal opacity = 1.0);

class WelcomeStep : public QWidget {
public:
    explicit WelcomeStep(QWidget* parent = nullptr);
};

// One permission: what it is for, and a button to grant it or a check mark once granted.
class PermissionCard : public QWidget {
public:
    PermissionCard(Permission permission, bool granted, QWidget* parent = nullptr);
    void setGranted(bool granted);
    bool granted() const { return granted_; }
    QPushButton* grantButton() const { return grantButton_; }

    static QString title(Permission permission);
    static QString explanation(Permission permission);
    static Symbol symbol(Permission permission);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool granted_;
    SymbolView* icon_;
    SymbolView* check_;
    QPushButton* grantButton_;
};

class PermissionsStep : public QWidget {
public:
    explicit PermissionsStep(OnboardingState& state, QWidget* parent = nullptr);
    PermissionCard* card(Permission permission) const;

private:
    std::map<Permission, PermissionCard*> cards_;
    Subscription permissions_;
};

// The download's progress: a ring that fills, or a quarter arc that turns while the model loads.
class ProgressRing : public QWidget {
public:
    explicit ProgressRing(QWidget* parent = nullptr);
    // Animated unless told otherwise.
    void setProgress(double progress, bool animated = true);
    void setIndeterminate(bool indeterminate);
    double progress() const { return progress_; }
    bool indeterminate() const { return indeterminate_; }

    // "…" while indeterminate; else the whole percent, truncated ("42%" for 0.429).
    static QString displayText(double progress, bool indeterminate);
    // Where the arc ends, as a fraction of the circle.
    static double arcEnd(double progress, bool indeterminate);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double progress_ = 0;
    double shown_ = 0;  // the arc as drawn, catching up with progress_
    bool indeterminate_ = false;
    double spin_ = 0;  // degrees
    QVariantAnimation fill_;
    QVariantAnimation spinner_;
};

class DownloadStep : public QWidget {
public:
    explicit DownloadStep(ModelDownloader& downloader, QWidget* parent = nullptr);
    ProgressRing* ring() const { return ring_; }
    QLabel* headlineLabel() const { return headline_; }
    QLabel* subtitleLabel() const { return subtitle_; }

    static QString headline(const ModelDownloader::Phase& phase);
    static QString subtitle(const ModelDownloader::Phase& phase, std::int64_t bytesDownloaded, std::int64_t bytesTotal);
    // Decimal megabytes, rounded: "5 MB".
    static QString formatMB(std::int64_t bytes);

private:
    void refresh();

    ModelDownloader& downloader_;
    ProgressRing* ring_;
    QLabel* headline_;
    QLabel* subtitle_;
    std::vector<Subscription> subscriptions_;
};

class DoneStep : public QWidget {
public:
    explicit DoneStep(QWidget* parent = nullptr);
};

// A label that shows its text as it is (no rich text, no mnemonics).
QLabel* plainLabel(const QString& text, qreal pointSize, int weight, const QColor& color, QWidget* parent);

}  // namespace parlo

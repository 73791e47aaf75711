/*
 * Turns a MenuState into the tray icon, its tooltip and the menu's state line, with a second line
 * for the last text or error. setState, flash and showError stop the flash timer before they go
 * through applyState, so an old restore can't overwrite a newer state. A flash applies idle at
 * once and parks the caller's state in restore_ until the timer fires.
 */
#include "app/Menu/MenuBarController.h"

#include <QApplication>
#include <QKeySequence>
#include <QPalette>
#include <QTextBoundaryFinder>

#include <cmath>

#include "app/Log.h"
#include "app/Texts.h"

namespace parlo {
namespace {

// The end of the first `count` grapheme clusters, or -1 when the text has no more than that.
qsizetype endOfGraphemes(const QString& text, int count) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (int i = 0; i < count; ++i) {
        // The text ran out before `count` clusters.
        if (finder.toNextBoundary() == -1) return -1;
    }
    // A text of exactly `count` clusters needs no cut either: for a count of 3, "abc" gives -1 and
    // "abcd" gives 3.
    return finder.position() < text.size() ? finder.position() : -1;
}

}  // namespace

QString shortened(const QString& text, int limit) {
    const auto end = endOfGraphemes(text, limit);
    return end < 0 ? text : text.left(end) + "…";
}

QString shortenedToWords(const QString& text, int limit) {
    if (endOfGraphemes(text, limit) < 0) return text;
    // Room for the "…" that follows a cut.
    const auto end = endOfGraphemes(text, limit - 1);
    // With limit 10, "disk is full now" is first cut to 9 characters, "disk is f"; the last space,
    // at 7, then leaves "disk is" and the result is "disk is…". text.at(end) is in range because
    // the text is known to be longer than the limit.
    QString kept = text.left(end);
    // A space just past the cut ends a whole word too.
    const auto space = text.at(end).isSpace() ? end : kept.lastIndexOf(' ');
    // Without a space the index is -1, and a long first word stays cut in the middle.
    if (space > 0) kept = kept.left(space);
    // A colon or bracket that led to the words left out goes with them: "host: example.org" ends at "host".
    while (!kept.isEmpty() && (kept.back().isSpace() || QStringLiteral(":;,(-").contains(kept.back()))) {
        kept.chop(1);
    }
    return kept + "…";
}

QString literalMenuText(QString text) { return text.replace('&', "&&"); }

QString MenuState::title() const {
    switch (kind) {
        case Kind::loadingModel: return texts::menuLoadingModel;
        case Kind::idle: return texts::menuReady;
        case Kind::recording: return texts::menuRecording;
        case Kind::transcribing: return texts::menuTranscribing;
        case Kind::needsAccessibility: return texts::menuNeedsAccessibility;
        case Kind::downloading: {
            // Truncated, not rounded, so that 0.996 shows 99 and not a finished 100.
            const double percent = std::trunc(progress * 100);
            // NaN and infinity have no integer value, and casting them would be undefined
            // behaviour.
            if (!std::isfinite(percent)) return texts::menuDownloadingUnknown;
            return texts::menuDownloading.arg(static_cast<long long>(percent));
        }
        case Kind::error:
            // simplified() turns line breaks and runs of whitespace into single spaces, which
            // keeps the title on one line and gives the word cut plain spaces to find.
            return texts::menuError.arg(
                shortenedToWords(QString::fromStdString(message).simplified(), MenuBarController::errorTitleLimit));
    }
    return {};
}

StatusIcon::Variant MenuState::icon() const {
    switch (kind) {
        case Kind::loadingModel: return StatusIcon::Variant::loading;
        case Kind::idle: return StatusIcon::Variant::idle;
        case Kind::recording: return StatusIcon::Variant::recording;
        case Kind::transcribing: return StatusIcon::Variant::transcribing;
        case Kind::needsAccessibility: return StatusIcon::Variant::warning;
        case Kind::downloading: return StatusIcon::Variant::loading;
        case Kind::error: return StatusIcon::Variant::warning;
    }
    return StatusIcon::Variant::idle;
}

MenuBarController::MenuBarController(std::chrono::milliseconds flashDelay) : menu_(std::make_unique<QMenu>()) {
    Log::app().info("MenuBarController init — creating tray icon");
    flashTimer_.setSingleShot(true);
    flashTimer_.setInterval(flashDelay);
    QObject::connect(&flashTimer_, &QTimer::timeout, [this] { applyState(restore_); });
    // Must come before the first applyState, which writes to stateItem_.
    buildMenu();
    tray_ = std::make_unique<QSystemTrayIcon>();
    // The tray doesn't take ownership of the menu. tray_ is declared after menu_, so it is
    // destroyed first and never points at a deleted menu.
    tray_->setContextMenu(menu_.get());
    // A left click opens the menu too, as a status item's does.
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, menu_.get(), [this](auto reason) {
        if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
    });
    // Runs once the tray exists and before show(), so the tray appears with an icon already set.
    applyState(MenuState::loadingModel());
    tray_->show();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        Log::app().info("tray icon created OK");
    } else {
        Log::app().error("no system tray — the tray icon won't show until one appears");
    }
}

void MenuBarController::buildMenu() {
    stateItem_ = menu_->addAction("—");
    stateItem_->setEnabled(false);
    lastTextItem_ = menu_->addAction(QString());
    lastTextItem_->setEnabled(false);
    // Hidden until setLastText has something to show.
    lastTextItem_->setVisible(false);
    menu_->addSeparator();
    hintItem_ = menu_->addAction(literalMenuText(texts::menuHint));
    hintItem_->setEnabled(false);
    menu_->addSeparator();
    QObject::connect(menu_->addAction(literalMenuText(texts::menuOpenAccessibility)), &QAction::triggered, [this] {
        // Looked up at each click, so the handler may be set after construction; an unset one does
        // nothing.
        if (onShowAccessibility) onShowAccessibility();
    });
    menu_->addSeparator();
    QAction* quit = menu_->addAction(literalMenuText(texts::menuQuit));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QObject::connect(quit, &QAction::triggered, [this] {
        if (onQuit) onQuit();
    });
}

void MenuBarController::applyState(const MenuState& state) {
    // A flash's restore of "Ready" over "Ready" changes nothing the user sees: the log says so once.
    if (state_ != state || !logged_) Log::app().info("state: " + state.title().toStdString());
    // state_ starts out equal to loadingModel, the first state applied; without this flag that one
    // would go unlogged.
    logged_ = true;
    state_ = state;
    stateItem_->setText(literalMenuText(state.title()));
    if (tray_) {
        // The tray's own colours are unknown here: black or white after the desktop's text colour, outlined in
        // the other.
        const QColor ink = StatusIcon::inkFor(QApplication::palette().color(QPalette::WindowText));
        // The ink is worked out anew on each call, so a changed desktop palette shows with the
        // next state.
        tray_->setIcon(StatusIcon::make(state.icon(), ink));
        tray_->setToolTip(state.title());
    }
}

void MenuBarController::setState(const MenuState& state) {
    flashTimer_.stop();
    applyState(state);
}

void MenuBarController::flash(const MenuState& state, const std::string& message) {
    flashTimer_.stop();
    setLastText("✓ ", message);
    applyState(MenuState::idle());
    restore_ = state;
    flashTimer_.start();
}

void MenuBarController::showError(const std::string& message, const std::string& reason) {
    flashTimer_.stop();
    setLastText("⚠︎ ", reason.empty() ? message : reason);
    applyState(MenuState::error(message));
}

void MenuBarController::showDictationOff() { hintItem_->setText(literalMenuText(texts::menuDictationOff)); }

void MenuBarController::showResult(const std::string& message) { setLastText("✓ ", message); }

void MenuBarController::setLastText(const QString& prefix, const std::string& message) {
    // Shortened before the escaping, so the limit counts characters as the user sees them and a
    // cut can't split a "&&". The prefix comes on top of the limit.
    lastTextItem_->setText(literalMenuText(prefix + shortened(QString::fromStdString(message), lastTextLimit)));
    lastTextItem_->setVisible(true);
}

}  // namespace parlo

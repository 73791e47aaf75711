#pragma once

#include <QAction>
#include <QMenu>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/Menu/StatusIcon.h"

namespace parlo {

// What the tray shows: the state line's title and the icon.
struct MenuState {
    enum class Kind { loadingModel, idle, recording, transcribing, needsAccessibility, downloading, error };
    Kind kind = Kind::loadingModel;
    double progress = 0;  // downloading: 0 to 1
    std::string message;  // error

    static MenuState loadingModel() { return {Kind::loadingModel, 0, {}}; }
    static MenuState idle() { return {Kind::idle, 0, {}}; }
    static MenuState recording() { return {Kind::recording, 0, {}}; }
    static MenuState transcribing() { return {Kind::transcribing, 0, {}}; }
    static MenuState needsAccessibility() { return {Kind::needsAccessibility, 0, {}}; }
    static MenuState downloading(double progress) { return {Kind::downloading, progress, {}}; }
    static MenuState error(std::string message) { return {Kind::error, 0, std::move(message)}; }

    QString title() const;
    StatusIcon::Variant icon() const;
    friend bool operator==(const MenuState&, const MenuState&) = default;
};

// The tray icon and its menu: a state line, the last text or error, a hint, the accessibility help and quit.
// Main thread only.
class MenuBarController {
public:
    static constexpr std::chrono::milliseconds defaultFlashDelay{4000};
    static constexpr int lastTextLimit = 80;
    static constexpr int errorTitleLimit = 50;

    // `flashDelay`: how long a flash shows "Ready" before the state it was given comes back.
    explicit MenuBarController(std::chrono::milliseconds flashDelay = defaultFlashDelay);
    MenuBarController(const MenuBarController&) = delete;
    MenuBarController& operator=(const MenuBarController&) = delete;

    // Cancels a pending flash restore and shows the state.
    void setState(const MenuState& state);
    // Shows "✓ " and the message on the last-text line and "Ready" at once; `state` comes back after the
    // flash delay unless a state change, flash or error came first.
    void flash(const MenuState& state, const std::string& message);
    // Shows the error state and, on the last-text line, "⚠︎ " and the reason when there is one, else the
    // message.
    void showError(const std::string& message, const std::string& reason = {});
    // Says, in place of the hint, that the hotkey does nothing for the rest of this run.
    void showDictationOff();
    // Shows "✓ " and the message on the last-text line and leaves the state line alone.
    void showResult(const std::string& message);

    std::function<void()> onQuit;
    std::function<void()> onShowAccessibility;

    // What the user sees, for tests and the tray.
    QMenu& menu() { return *menu_; }
    QAction* stateItem() const { return stateItem_; }
    QAction* lastTextItem() const { return lastTextItem_; }
    QAction* hintItem() const { return hintItem_; }
    // Nothing without an application that can show one.
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    const MenuState& state() const { return state_; }
    bool flashPending() const { return flashTimer_.isActive(); }

private:
    void buildMenu();
    void applyState(const MenuState& state);
    void setLastText(const QString& prefix, const std::string& message);

    std::unique_ptr<QMenu> menu_;
    QAction* stateItem_ = nullptr;
    QAction* lastTextItem_ = nullptr;
    QAction* hintItem_ = nullptr;
    std::unique_ptr<QSystemTrayIcon> tray_;
    QTimer flashTimer_;
    MenuState state_;
    bool logged_ = false;  // whether state_ has been shown yet
    MenuState restore_;
};

// The first `limit` user-perceived characters of `text`, and "…" when it had more.
QString shortened(const QString& text, int limit);
// The whole words of `text` that fit in `limit` user-perceived characters, and "…" when it had more; a first
// word longer than that is cut.
QString shortenedToWords(const QString& text, int limit);
// `text` as a menu item shows it: an "&" is itself, not a mnemonic.
QString literalMenuText(QString text);

}  // namespace parlo

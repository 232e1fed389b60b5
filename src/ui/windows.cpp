/*
 * Builds the settings and about windows lazily: each is made on its first request and afterwards
 * only shown, raised and activated again. On building, the optional prepare callback runs on the
 * new window, which is then sized and centred on the primary screen's available area. The settings
 * window is also announced once through settingsWindowBuilt, after preparation and placement, so
 * receivers get a finished window.
 */
#include "ui/windows.h"

#include "core/log.h"
#include "ui/about_window.h"

#include <QGuiApplication>
#include <QScreen>

Windows::Windows(SettingsWindow::Services settings, QString version,
                 std::function<void(QWidget&)> prepare, QObject* parent)
    : QObject(parent),
      settings_(settings),
      version_(std::move(version)),
      prepare_(std::move(prepare)) {}

Windows::~Windows() = default;

void Windows::showSettings() {
    log("Открыты настройки");
    if (!settingsWindow_) {
        settingsWindow_ = std::make_unique<SettingsWindow>(settings_);
        if (prepare_) {
            prepare_(*settingsWindow_);
        }
        // As tall as the content, or as the screen lets it be: then each tab scrolls.
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect available = screen->availableGeometry();
            const int frame = 40;  // the title bar the window manager adds
            // The height is capped at the available height less the frame allowance: on a screen
            // whose available area is 700 pixels tall, the window is at most 660 pixels tall,
            // however large kHeight is.
            settingsWindow_->resize(SettingsWindow::kWidth,
                                    std::min(SettingsWindow::kHeight, available.height() - frame));
            settingsWindow_->move(available.center() - settingsWindow_->rect().center());
        }
        // Emitted only inside the build branch, so receivers hear of each window once, not at
        // every showing.
        emit settingsWindowBuilt(*settingsWindow_);
    }
    bringToFront(*settingsWindow_);
}

void Windows::showAbout() {
    if (!aboutWindow_) {
        aboutWindow_ = std::make_unique<AboutWindow>(version_);
        if (prepare_) {
            prepare_(*aboutWindow_);
        }
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            aboutWindow_->move(screen->availableGeometry().center() -
                               aboutWindow_->rect().center());
        }
    }
    bringToFront(*aboutWindow_);
}

void Windows::bringToFront(QWidget& window) {
    window.show();
    window.raise();
    window.activateWindow();
}

#pragma once

#include "ui/settings_window.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class AboutWindow;

// The settings and about windows: each built on its first showing and kept
// for the life of the process, so a later showing brings back the same one.
class Windows : public QObject {
    Q_OBJECT

public:
    // `prepare` runs once on each window when it is built (the main menu's
    // shortcuts, the account wiring).
    Windows(SettingsWindow::Services settings, QString version,
            std::function<void(QWidget&)> prepare, QObject* parent = nullptr);
    ~Windows() override;

    // "Открыты настройки"; builds the window the first time.
    void showSettings();
    void showAbout();

    SettingsWindow* settingsWindow() const { return settingsWindow_.get(); }
    AboutWindow* aboutWindow() const { return aboutWindow_.get(); }

signals:
    void settingsWindowBuilt(SettingsWindow& window);

private:
    static void bringToFront(QWidget& window);

    SettingsWindow::Services settings_;
    QString version_;
    std::function<void(QWidget&)> prepare_;
    std::unique_ptr<SettingsWindow> settingsWindow_;
    std::unique_ptr<AboutWindow> aboutWindow_;
};

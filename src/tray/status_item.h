#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <vector>

class QAction;
class QWidget;

// The status item in the desktop's tray with its menu ("Настройки",
// "О QuilloAI", "Завершить"), and the main menu's shortcuts that QuilloAI's
// own windows carry.
class StatusItem : public QObject {
    Q_OBJECT

public:
    explicit StatusItem(QObject* parent = nullptr);
    ~StatusItem() override;

    void setupMainMenu();
    void setupStatusItem();
    // Gives one of QuilloAI's windows the main menu's shortcuts (Ctrl+Q).
    void attachMainMenu(QWidget& window);

    QSystemTrayIcon* statusItem() const { return statusItem_; }
    QMenu* statusMenu() const { return statusMenu_; }

signals:
    void settingsWindowRequested();
    void aboutWindowRequested();
    void quitRequested();

private:
    QPointer<QSystemTrayIcon> statusItem_;
    QPointer<QMenu> statusMenu_;
    std::vector<QAction*> mainMenuActions_;
};

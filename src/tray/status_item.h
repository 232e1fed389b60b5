#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <vector>

class QAction;
class QWidget;

// The status item in the desktop's tray with its menu ("Отменить запрос"
// while a request runs, "Настройки", "О QuilloAI", "Завершить"), and the main menu's shortcuts that
// QuilloAI's own windows carry.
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
    // "Отменить запрос" is in the menu only while a request is in flight.
    // While the menu is open its entries do not move: "Отменить запрос",
    // when shown, stays until the menu closes, disabled once the request has
    // ended; when hidden, it appears only the next time the menu opens.
    void showRequestInFlight(bool inFlight);

signals:
    void cancelRequestRequested();
    void settingsWindowRequested();
    void aboutWindowRequested();
    void quitRequested();

private:
    // The menu's entries as the request state asks for them.
    void shapeMenu();

    QPointer<QSystemTrayIcon> statusItem_;
    QPointer<QMenu> statusMenu_;
    QPointer<QAction> cancelEntry_;
    std::vector<QAction*> mainMenuActions_;
    bool requestInFlight_ = false;
    bool menuOpen_ = false;  // between the menu's aboutToShow and aboutToHide
};

/*
 * Builds the application's two menus. The first is a window-scoped Quit shortcut that each window
 * must attach for itself. The second is the system tray icon, whose context menu holds Settings,
 * About and Quit. The entries only emit the delegate's request signals or call quit. setupMainMenu
 * must run before attachMainMenu, because attachMainMenu adds only the actions already held in
 * mainMenuActions.
 */
#include "app/app_delegate.h"
#include "core/log.h"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QSystemTrayIcon>

void AppDelegate::setupMainMenu() {
    // Text fields handle Cut, Copy, Paste and Select All themselves; what a
    // window must add is the quit shortcut (see attachMainMenu).
    auto* quitAction = new QAction("Quit", this);
    quitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // WindowShortcut makes Ctrl+Q fire only inside a window the action was added to, which is why
    // attachMainMenu adds it to each window.
    quitAction->setShortcutContext(Qt::WindowShortcut);
    connect(quitAction, &QAction::triggered, this, &AppDelegate::quit);
    mainMenuActions = {quitAction};
}

void AppDelegate::attachMainMenu(QWidget& window) {
    for (QAction* action : mainMenuActions) {
        // Every window gets the same action objects, which are parented to the delegate rather
        // than to the window.
        window.addAction(action);
    }
}

void AppDelegate::setupStatusItem() {
    log("Настройка иконки в статусбаре");
    auto* tray = new QSystemTrayIcon(this);
    statusItem = tray;
    const QIcon icon(":/statusbar-icon.svg");
    // A missing resource gives a null icon, and the tray is then left without one instead of being
    // given a null icon.
    if (!icon.isNull()) {
        tray->setIcon(icon);
    }
    tray->setToolTip("QuilloAI");

    statusMenu = new QMenu();
    QAction* settingsEntry = statusMenu->addAction("Настройки");
    settingsEntry->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    connect(settingsEntry, &QAction::triggered, this, &AppDelegate::settingsWindowRequested);
    statusMenu->addSeparator();
    QAction* aboutEntry = statusMenu->addAction("О QuilloAI");
    connect(aboutEntry, &QAction::triggered, this, &AppDelegate::aboutWindowRequested);
    statusMenu->addSeparator();
    QAction* quitEntry = statusMenu->addAction("Завершить");
    quitEntry->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quitEntry, &QAction::triggered, this, &AppDelegate::quit);

    tray->setContextMenu(statusMenu);
    // A click on the icon opens the menu as well as a right click does.
    connect(tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Trigger is a plain click. A right click is left to the context menu set above,
                // so the menu is not popped up twice.
                if (reason == QSystemTrayIcon::Trigger && statusMenu) {
                    statusMenu->popup(QCursor::pos());
                }
            });
    tray->show();
}

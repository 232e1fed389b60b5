#include "tray/status_item.h"

#include "core/log.h"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QSystemTrayIcon>

StatusItem::StatusItem(QObject* parent) : QObject(parent) {}

StatusItem::~StatusItem() {
    delete statusMenu_.data();
}

void StatusItem::setupMainMenu() {
    // Text fields handle Cut, Copy, Paste and Select All themselves; what a
    // window must add is the quit shortcut (see attachMainMenu).
    auto* quitAction = new QAction("Quit", this);
    quitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quitAction->setShortcutContext(Qt::WindowShortcut);
    connect(quitAction, &QAction::triggered, this, &StatusItem::quitRequested);
    mainMenuActions_ = {quitAction};
}

void StatusItem::attachMainMenu(QWidget& window) {
    for (QAction* action : mainMenuActions_) {
        window.addAction(action);
    }
}

void StatusItem::setupStatusItem() {
    log("Настройка иконки в статусбаре");
    auto* tray = new QSystemTrayIcon(this);
    statusItem_ = tray;
    const QIcon icon(":/statusbar-icon.svg");
    if (!icon.isNull()) {
        tray->setIcon(icon);
    }
    tray->setToolTip("QuilloAI");

    statusMenu_ = new QMenu();
    cancelEntry_ = statusMenu_->addAction("Отменить запрос");
    cancelEntry_->setVisible(requestInFlight_);
    // The menu takes the shape the state asks for as it opens and as it
    // closes, never while it is open (see showRequestInFlight).
    connect(statusMenu_, &QMenu::aboutToShow, this, [this] {
        shapeMenu();
        menuOpen_ = true;
    });
    connect(statusMenu_, &QMenu::aboutToHide, this, [this] {
        menuOpen_ = false;
        shapeMenu();
    });
    connect(cancelEntry_, &QAction::triggered, this, &StatusItem::cancelRequestRequested);
    QAction* settingsEntry = statusMenu_->addAction("Настройки");
    settingsEntry->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    connect(settingsEntry, &QAction::triggered, this, &StatusItem::settingsWindowRequested);
    statusMenu_->addSeparator();
    QAction* aboutEntry = statusMenu_->addAction("О QuilloAI");
    connect(aboutEntry, &QAction::triggered, this, &StatusItem::aboutWindowRequested);
    statusMenu_->addSeparator();
    QAction* quitEntry = statusMenu_->addAction("Завершить");
    quitEntry->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quitEntry, &QAction::triggered, this, &StatusItem::quitRequested);

    tray->setContextMenu(statusMenu_);
    // A click on the icon opens the menu as well as a right click does. A
    // click soon after the one before (the menu's entry chosen by keyboard in
    // between) comes as a double click: it opens the menu too.
    connect(tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                const bool click =
                    reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick;
                if (click && statusMenu_ && !statusMenu_->isVisible()) {
                    statusMenu_->popup(QCursor::pos());
                }
            });
    tray->show();
}

void StatusItem::shapeMenu() {
    if (cancelEntry_) {
        cancelEntry_->setVisible(requestInFlight_);
        cancelEntry_->setEnabled(true);
    }
}

void StatusItem::showRequestInFlight(bool inFlight) {
    requestInFlight_ = inFlight;
    if (!menuOpen_) {
        shapeMenu();
    } else if (cancelEntry_ && cancelEntry_->isVisible()) {
        // The open menu's entries stay where the pointer saw them: an entry
        // that no longer applies is only greyed out, one that newly applies
        // waits for the menu to close.
        cancelEntry_->setEnabled(inFlight);
    }
    if (statusItem_) {
        statusItem_->setToolTip(inFlight ? "QuilloAI: запрос выполняется" : "QuilloAI");
        // The icon itself too: the one sign of a running request where no
        // wait indicator can be shown (GNOME on Wayland), and panels that
        // show no tooltips.
        const QIcon icon(inFlight ? ":/statusbar-icon-busy.svg" : ":/statusbar-icon.svg");
        if (!icon.isNull()) {
            statusItem_->setIcon(icon);
        }
    }
}

#include "tray/action_menu.h"

#include "platform/screen_coordinates.h"
#include "templates/template_list.h"

#include <QAction>
#include <QMenu>

ActionMenu::ActionMenu(const TemplateList& templates, platform::Screens& screens,
                       QObject* parent)
    : QObject(parent), templates_(templates), screens_(screens), menu_(std::make_unique<QMenu>()) {}

ActionMenu::~ActionMenu() = default;

void ActionMenu::rebuildActionMenu() {
    menu_->clear();
    const std::vector<QueryItem>& items = templates_.queryItems();
    for (std::size_t i = 0; i < items.size(); ++i) {
        QAction* entry = menu_->addAction(QString::fromStdString(displayTitle(items[i], i)));
        entry->setData(static_cast<qulonglong>(i));
        connect(entry, &QAction::triggered, this, [this, entry] { emit entryChosen(entry); });
    }
    emit actionMenuRebuilt();
}

void ActionMenu::popUp(platform::Point pointer) {
    const QRectF primary = platform::primaryScreenGeometry(screens_.screens());
    menu_->popup(platform::fromDesktopPoint(pointer, primary).toPoint());
}

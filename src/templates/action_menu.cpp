/*
 * Rebuilds the action menu with one entry per query item, each storing its item's index as data,
 * then emits actionMenuRebuilt.
 */
#include "app/app_delegate.h"

#include <QAction>
#include <QMenu>

void AppDelegate::rebuildActionMenu() {
    actionMenu->clear();
    for (std::size_t i = 0; i < queryItems.size(); ++i) {
        QAction* entry =
            actionMenu->addAction(QString::fromStdString(displayTitle(queryItems[i], i)));
        entry->setData(static_cast<qulonglong>(i));
    }
    emit actionMenuRebuilt();
}

#include "app/app_delegate.h"
#include "app/log.h"
#include "platform/coordinates.h"
#include "transform/keystrokes.h"

#include <QAction>
#include <QMenu>

QAction* AppDelegate::popUpMenuAtPointer(QMenu& menu, platform::Point pointer) {
    const double top = platform::toTopLeftY(pointer.y, 0, platform::primaryScreenHeight(desktop.screens()));
    return menu.exec(QPoint(static_cast<int>(pointer.x), static_cast<int>(top)));
}

void AppDelegate::showActionMenu() {
    log("Показ меню действий");
    previousApp = desktop.frontmostApplication();
    if (!copySelection(desktop, kCopyTimeoutMs)) {
        log("Буфер: копирование не сработало при открытии меню, оставляю исходный буфер");
    }
    const std::optional<std::string> text = desktop.string();
    preCopiedText = (text && !text->empty()) ? text : std::nullopt;
    desktop.activateSelf();

    const platform::Point pointer = desktop.pointerLocation();
    QAction* chosen = actionMenuPopup ? actionMenuPopup(*actionMenu, pointer)
                                      : popUpMenuAtPointer(*actionMenu, pointer);
    if (chosen != nullptr) {
        handleMenuItem(chosen);
    }
}

void AppDelegate::handleMenuItem(QAction* entry) {
    if (entry == nullptr) {
        return;
    }
    bool isIndex = false;
    const qlonglong index = entry->data().toLongLong(&isIndex);
    if (isIndex && entry->data().isValid()) {
        handleQueryAction(index);
    }
}

void AppDelegate::handleQueryAction(long long index) {
    if (index < 0 || static_cast<unsigned long long>(index) >= queryItems.size()) {
        return;
    }
    const auto position = static_cast<std::size_t>(index);
    const QueryItem item = queryItems[position];
    log("Действие: " + std::to_string(index + 1));
    performTransform(item.body, displayTitle(item, position));
}

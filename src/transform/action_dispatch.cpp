/*
 * Runs the path from hotkey to transform. It records the frontmost application, copies its
 * selection and pops up the action menu at the pointer. It then hands the chosen template's body
 * and display title to performTransform. Menu entries carry the template's index in their data,
 * and entries without one are ignored.
 */
#include "app/app_delegate.h"
#include "core/log.h"
#include "platform/screen_coordinates.h"
#include "transform/keystrokes.h"

#include <QAction>
#include <QMenu>

QAction* AppDelegate::popUpMenuAtPointer(QMenu& menu, platform::Point pointer) {
    // The desktop pointer is mapped into Qt coordinates against the primary screen's geometry.
    // exec runs a nested loop until an entry is chosen, and returns nullptr when the menu is
    // dismissed.
    return menu.exec(platform::fromDesktopPoint(pointer, primaryScreenGeometry()).toPoint());
}

void AppDelegate::showActionMenu() {
    // The scope keeps the pipeline busy for the whole method, including the nested menu loop, so
    // steps that arrive meanwhile are deferred until it returns.
    const PipelineScope scope(*this);
    log("Показ меню действий");
    previousApp = desktop.frontmostApplication();
    if (!copySelection(desktop, kCopyTimeoutMs)) {
        log("Буфер: копирование не сработало при открытии меню, оставляю исходный буфер");
    }
    // The clipboard is read even when the copy failed, so its earlier contents then stand as
    // preCopiedText.
    const std::optional<std::string> text = desktop.string();
    // An empty string is stored as no text, the same as a failed read.
    preCopiedText = (text && !text->empty()) ? text : std::nullopt;
    desktop.activateSelf();

    const platform::Point pointer = desktop.pointerLocation();
    // When actionMenuPopup is set, it picks the entry in place of the real popup menu.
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
    // A QVariant that is null or not numeric leaves isIndex false, so entries without an index do
    // nothing.
    if (isIndex && entry->data().isValid()) {
        handleQueryAction(index);
    }
}

void AppDelegate::handleQueryAction(long long index) {
    // A negative index, or one past the end (for example from a menu built before a deletion), is
    // ignored.
    if (index < 0 || static_cast<unsigned long long>(index) >= queryItems.size()) {
        return;
    }
    const auto position = static_cast<std::size_t>(index);
    // The item is copied so it stays intact even if performTransform changes queryItems.
    const QueryItem item = queryItems[position];
    log("Действие: " + std::to_string(index + 1));
    performTransform(item.body, displayTitle(item, position));
}

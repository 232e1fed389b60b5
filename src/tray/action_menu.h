#pragma once

#include "platform/desktop_services.h"

#include <QObject>

#include <memory>

class QAction;
class QMenu;
class TemplateList;

// The action menu: one entry per template, titled by its display title and
// carrying its index. It pops up at the pointer without blocking; a pick
// is reported by `entryChosen`, a dismissal by nothing.
class ActionMenu : public QObject {
    Q_OBJECT

public:
    ActionMenu(const TemplateList& templates, platform::Screens& screens,
               QObject* parent = nullptr);
    ~ActionMenu() override;

    void rebuildActionMenu();
    // Shows the menu with its top-left corner at `pointer` (desktop coordinates).
    void popUp(platform::Point pointer);
    QMenu& menu() const { return *menu_; }

signals:
    void actionMenuRebuilt();
    void entryChosen(QAction* entry);

private:
    const TemplateList& templates_;
    platform::Screens& screens_;
    std::unique_ptr<QMenu> menu_;
};

#pragma once

#include "platform/desktop_services.h"
#include "platform/menu_surface.h"

#include <QObject>

#include <memory>

class QImage;
class QMenu;
class TemplateList;

// The action menu: one entry per template, titled by its display title and
// carrying its index. It pops up at the pointer without blocking; a pick is
// reported by `templateChosen` with that index, a dismissal by nothing.
// Where the desktop gives it a surface of its own (a Wayland compositor that
// would tile a window), it shows there instead, at the centre of the screen:
// the QMenu, never shown itself, is drawn into the surface's frames and
// receives the surface's keys; a click on an entry picks it, Escape or the
// loss of the keyboard dismisses it.
class ActionMenu : public QObject {
    Q_OBJECT

public:
    ActionMenu(const TemplateList& templates, platform::Screens& screens,
               platform::MenuSurface* surface = nullptr, QObject* parent = nullptr);
    ~ActionMenu() override;

    void rebuildActionMenu();
    // Shows the menu with its top-left corner at `pointer` (desktop
    // coordinates), or on the desktop's surface.
    void popUp(platform::Point pointer);
    QMenu& menu() const { return *menu_; }

signals:
    void actionMenuRebuilt();
    // The entry of template `index` (0-based) was picked.
    void templateChosen(long long index);

private:
    void showOnSurface();
    QImage frame() const;
    void redrawSurface();
    // Takes the surface away; `why` goes to the log when it was shown.
    void closeSurface(const char* why);
    void surfaceKey(QKeyEvent& key);

    const TemplateList& templates_;
    platform::Screens& screens_;
    platform::MenuSurface* surface_;
    std::unique_ptr<QMenu> menu_;
};

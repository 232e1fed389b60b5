#include "tray/action_menu.h"

#include "core/log.h"
#include "platform/screen_coordinates.h"
#include "templates/template_list.h"

#include <QAction>
#include <QCoreApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>

ActionMenu::ActionMenu(const TemplateList& templates, platform::Screens& screens,
                       platform::MenuSurface* surface, QObject* parent)
    : QObject(parent),
      templates_(templates),
      screens_(screens),
      surface_(surface),
      menu_(std::make_unique<QMenu>()) {}

ActionMenu::~ActionMenu() {
    if (surface_) {
        surface_->hide();
    }
}

void ActionMenu::rebuildActionMenu() {
    // A menu shown with the old entries would pick by the old indices.
    closeSurface(nullptr);
    menu_->clear();
    const std::vector<QueryItem>& items = templates_.queryItems();
    for (std::size_t i = 0; i < items.size(); ++i) {
        QAction* entry = menu_->addAction(QString::fromStdString(displayTitle(items[i], i)));
        entry->setData(static_cast<qulonglong>(i));
        connect(entry, &QAction::triggered, this, [this, index = static_cast<long long>(i)] {
            // Gone before the pick is handled: the keyboard goes back to
            // the window the text came from.
            closeSurface(nullptr);
            emit templateChosen(index);
        });
    }
    emit actionMenuRebuilt();
}

void ActionMenu::popUp(platform::Point pointer) {
    if (surface_) {
        showOnSurface();
        return;
    }
    const QRectF primary = platform::primaryScreenGeometry(screens_.screens());
    menu_->popup(platform::fromDesktopPoint(pointer, primary).toPoint());
}

void ActionMenu::showOnSurface() {
    // As a popped-up menu starts: nothing highlighted, Down takes the first entry.
    menu_->setActiveAction(nullptr);
    menu_->ensurePolished();
    menu_->adjustSize();
    platform::MenuSurface::Handlers handlers;
    handlers.key = [this](QKeyEvent& key) { surfaceKey(key); };
    handlers.hover = [this](std::optional<QPoint> at) {
        if (!at) {
            return;  // the entry picked by the keys or last pointed at stays
        }
        QAction* under = menu_->actionAt(*at);
        if (under != menu_->activeAction()) {
            menu_->setActiveAction(under);
            redrawSurface();
        }
    };
    handlers.click = [this](QPoint at) {
        QAction* under = menu_->actionAt(at);
        if (under && under->isEnabled() && !under->isSeparator() && !under->menu()) {
            under->trigger();
        }
    };
    handlers.dismissed = [this] { closeSurface("Меню действий: закрыто без выбора"); };
    surface_->show(frame(), std::move(handlers));
}

QImage ActionMenu::frame() const {
    QImage image(menu_->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(menu_->palette().color(QPalette::Window));
    menu_->render(&image);
    return image;
}

void ActionMenu::redrawSurface() {
    if (surface_ && surface_->shown()) {
        surface_->redraw(frame());
    }
}

void ActionMenu::closeSurface(const char* why) {
    if (!surface_ || !surface_->shown()) {
        return;
    }
    surface_->hide();
    if (why) {
        log(why);
    }
}

void ActionMenu::surfaceKey(QKeyEvent& key) {
    if (key.key() == Qt::Key_Escape) {
        closeSurface("Меню действий: закрыто без выбора");
        return;
    }
    // The menu moves its highlight, or triggers the entry (which closes the surface).
    QCoreApplication::sendEvent(menu_.get(), &key);
    redrawSurface();
}

#include "platform/screen_coordinates.h"

#include <QGuiApplication>
#include <QScreen>

namespace platform {
namespace {

// The primary screen's bottom edge, where desktop y is 0. QRectF's bottom()
// is top + height, the first row below the screen.
double baseline(const QRectF& primary) {
    return primary.y() + primary.height();
}

}  // namespace

Point toDesktopPoint(QPointF point, const QRectF& primary) {
    return Point{point.x() - primary.x(), baseline(primary) - point.y()};
}

QPointF fromDesktopPoint(Point point, const QRectF& primary) {
    return QPointF(point.x + primary.x(), baseline(primary) - point.y);
}

Rect toDesktopRect(const QRectF& rect, const QRectF& primary) {
    return Rect{rect.x() - primary.x(), baseline(primary) - (rect.y() + rect.height()),
                rect.width(), rect.height()};
}

QRectF fromDesktopRect(const Rect& rect, const QRectF& primary) {
    return QRectF(rect.x + primary.x(), baseline(primary) - (rect.y + rect.height), rect.width,
                  rect.height);
}

QRectF primaryScreenGeometry(const std::vector<Screen>& screens) {
    const QScreen* primary = QGuiApplication::primaryScreen();
    const QPointF offset = primary != nullptr ? QPointF(primary->geometry().topLeft()) : QPointF();
    if (screens.empty()) {
        return primary != nullptr ? QRectF(primary->geometry()) : QRectF();
    }
    return QRectF(offset, QSizeF(screens.front().frame.width, screens.front().frame.height));
}

}  // namespace platform

#pragma once

#include "platform/desktop_services.h"

#include <QPointF>
#include <QRectF>

#include <vector>

// Desktop coordinates (Point, Rect) have their origin at the bottom left of
// the primary screen and y growing upwards; Qt's global coordinates have
// theirs at the top left of the virtual desktop and y growing downwards.
// `primary` is the primary screen's geometry in Qt's coordinates.
namespace platform {

Point toDesktopPoint(QPointF point, const QRectF& primary);
QPointF fromDesktopPoint(Point point, const QRectF& primary);
Rect toDesktopRect(const QRectF& rect, const QRectF& primary);
QRectF fromDesktopRect(const Rect& rect, const QRectF& primary);

// The primary screen in Qt's coordinates, where desktop coordinates start:
// its size as the desktop reports it (the first of `screens`), its place as
// Qt knows it.
QRectF primaryScreenGeometry(const std::vector<Screen>& screens);

}  // namespace platform

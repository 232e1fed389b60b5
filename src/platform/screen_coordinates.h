#pragma once

#include "platform/desktop_services.h"

#include <QPointF>
#include <QRectF>

// Desktop coordinates (Point, Rect) have their origin at the bottom left of
// the primary screen and y growing upwards; Qt's global coordinates have
// theirs at the top left of the virtual desktop and y growing downwards.
// `primary` is the primary screen's geometry in Qt's coordinates.
namespace platform {

Point toDesktopPoint(QPointF point, const QRectF& primary);
QPointF fromDesktopPoint(Point point, const QRectF& primary);
Rect toDesktopRect(const QRectF& rect, const QRectF& primary);
QRectF fromDesktopRect(const Rect& rect, const QRectF& primary);

}  // namespace platform

#pragma once

#include "platform/desktop_services.h"

// The desktop's global coordinates have their origin at the bottom left of
// the primary screen (the first of DesktopServices::screens()), y growing
// upwards; Qt's have it at the top left, y growing downwards.
namespace platform {

// A rectangle of `height` whose bottom-left corner is `origin`: the y of its
// top edge in Qt's coordinates.
inline double toTopLeftY(double originY, double height, double primaryScreenHeight) {
    return primaryScreenHeight - (originY + height);
}

inline double primaryScreenHeight(const std::vector<Screen>& screens) {
    return screens.empty() ? 0.0 : screens.front().frame.height;
}

}  // namespace platform

#include "platform/x11/display_check.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace platform::x11 {

bool displayReachable(const std::string& display, std::string* whyNot) {
    const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
    if (name == nullptr || *name == '\0') {
        if (whyNot) {
            *whyNot = "DISPLAY is not set: QuilloAI needs an X11 session (or XWayland)";
        }
        return false;
    }
    xcb_connection_t* connection = xcb_connect(name, nullptr);
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    if (error != 0) {
        if (whyNot) {
            *whyNot = std::string("cannot open the X11 display ") + name;
        }
        return false;
    }
    return true;
}

}  // namespace platform::x11

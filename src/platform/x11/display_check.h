#pragma once

#include <string>

namespace platform::x11 {

// Whether an X server answers on `display` (DISPLAY when empty); when not,
// `whyNot` says why in words a user can act on.
bool displayReachable(const std::string& display, std::string* whyNot);

}  // namespace platform::x11

#pragma once

#include "platform/desktop_services.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// How an application copies its selection and pastes: most take Ctrl+C and
// Ctrl+V, but to a terminal Ctrl+C is an interrupt that kills the program in
// front. Terminals copy with Ctrl+Shift+C and paste with Ctrl+Shift+V; xterm
// has no copy key by default, so its selection is read from PRIMARY and the
// answer pasted with Shift+Insert.
struct TargetKeys {
    struct Stroke {
        std::uint16_t keyCode;
        std::uint64_t flags;
        bool operator==(const Stroke&) const = default;
    };
    // Nothing: the selection is read from PRIMARY, no keystroke.
    std::optional<Stroke> copy;
    Stroke paste;
    // The paste reads PRIMARY, so the answer is put there too.
    bool pastesPrimary = false;
    // How many times the application fetches the clipboard text for one
    // Paste: the Chromium browsers look at it first, then paste it.
    int fetchesPerPaste = 1;
    // The answer goes in whole once it is complete, never in streamed
    // pieces: a terminal runs what a pasted line says, and some ask before
    // a paste of several lines, which must be asked once.
    bool wholePaste = false;
    bool operator==(const TargetKeys&) const = default;

    static TargetKeys standard();
};

// The keys for the application whose window class is `windowClass` (matched
// without regard to case): the user's own list first, then the built-in
// terminals, else Ctrl+C and Ctrl+V (fetched twice in the Chromium browsers).
// Terminals, the Chromium browsers, and the user's entries with other keys
// than Ctrl+C and Ctrl+V get whole answers.
//
// The user's list (the settings' "settings.windowKeys") is a JSON array:
//   [{"class": "foot", "copy": "ctrl+shift+c", "paste": "ctrl+shift+v"}]
// with "copy" one of "ctrl+c", "ctrl+shift+c", "primary" and "paste" one of
// "ctrl+v", "ctrl+shift+v", "shift+insert". An entry it cannot read is
// skipped; a list that is not an array, or none, is no list.
TargetKeys targetKeysFor(const std::string& windowClass,
                         const std::optional<nlohmann::json>& userList);

}  // namespace platform

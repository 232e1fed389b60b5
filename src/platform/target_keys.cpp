#include "platform/target_keys.h"

#include <QString>

#include <algorithm>
#include <array>

namespace platform {
namespace {

using Stroke = TargetKeys::Stroke;
constexpr std::uint16_t kInsertKey = 114;
constexpr Stroke kCopy{KeyCode::C, KeyFlag::Command};
constexpr Stroke kTerminalCopy{KeyCode::C, KeyFlag::Command | KeyFlag::Shift};
constexpr Stroke kPaste{KeyCode::V, KeyFlag::Command};
constexpr Stroke kTerminalPaste{KeyCode::V, KeyFlag::Command | KeyFlag::Shift};
constexpr Stroke kShiftInsert{kInsertKey, KeyFlag::Shift};

const TargetKeys kTerminal{kTerminalCopy, kTerminalPaste, false, 1, true};
const TargetKeys kXterm{std::nullopt, kShiftInsert, true, 1, true};

// Window classes (X11) and app ids (Wayland) of terminal emulators, lower-cased.
constexpr std::array kTerminalClasses = {
    "urxvt",
    "rxvt",
    "gnome-terminal",
    "gnome-terminal-server",
    "konsole",
    "xfce4-terminal",
    "lxterminal",
    "kitty",
    "alacritty",
    "tilix",
    "terminator",
    "st",
    "st-256color",
    "org.wezfurlong.wezterm",
    "wezterm",
    "mate-terminal",
    "qterminal",
    "terminology",
    "sakura",
    "guake",
    "tilda",
    "eterm",
    "foot",
    "kgx",
    "org.gnome.console",
    "termite",
    "cool-retro-term",
    "deepin-terminal",
    "roxterm",
    "yakuake",
    "org.kde.konsole",
};

// Window classes of the browsers built on Chromium, lower-cased: each Paste
// fetches the clipboard text twice.
constexpr std::array kChromiumClasses = {
    "chromium",           "chromium-browser",       "google-chrome",
    "google-chrome-beta", "google-chrome-unstable", "brave-browser",
    "microsoft-edge",     "vivaldi-stable",
};

std::string lowered(const std::string& text) {
    return QString::fromStdString(text).toLower().toStdString();
}

std::optional<std::optional<Stroke>> copyNamed(const std::string& name) {
    if (name == "ctrl+c") {
        return std::optional<Stroke>(kCopy);
    }
    if (name == "ctrl+shift+c") {
        return std::optional<Stroke>(kTerminalCopy);
    }
    if (name == "primary") {
        return std::optional<Stroke>();
    }
    return std::nullopt;
}

std::optional<Stroke> pasteNamed(const std::string& name) {
    if (name == "ctrl+v") {
        return kPaste;
    }
    if (name == "ctrl+shift+v") {
        return kTerminalPaste;
    }
    if (name == "shift+insert") {
        return kShiftInsert;
    }
    return std::nullopt;
}

std::optional<TargetKeys> userKeysFor(const std::string& windowClass,
                                      const std::optional<nlohmann::json>& list) {
    if (!list || !list->is_array()) {
        return std::nullopt;
    }
    for (const nlohmann::json& entry : *list) {
        if (!entry.is_object()) {
            continue;
        }
        const auto text = [&entry](const char* member) -> std::string {
            const auto found = entry.find(member);
            return found != entry.end() && found->is_string() ? lowered(found->get<std::string>())
                                                              : std::string();
        };
        if (text("class") != windowClass) {
            continue;
        }
        const auto copy = copyNamed(text("copy"));
        const auto paste = pasteNamed(text("paste"));
        if (copy && paste) {
            const bool terminal = *copy != std::optional<Stroke>(kCopy) || *paste != kPaste;
            return TargetKeys{*copy, *paste, *paste == kShiftInsert, 1, terminal};
        }
    }
    return std::nullopt;
}

bool isChromiumBrowser(const std::string& name) {
    return std::find(kChromiumClasses.begin(), kChromiumClasses.end(), name) !=
           kChromiumClasses.end();
}

TargetKeys keysOf(const std::string& name, const std::optional<nlohmann::json>& userList) {
    if (const std::optional<TargetKeys> user = userKeysFor(name, userList)) {
        return *user;
    }
    if (name == "xterm") {
        return kXterm;
    }
    for (const char* terminal : kTerminalClasses) {
        if (name == terminal) {
            return kTerminal;
        }
    }
    return TargetKeys::standard();
}

}  // namespace

TargetKeys TargetKeys::standard() {
    return TargetKeys{kCopy, kPaste, false};
}

TargetKeys targetKeysFor(const std::string& windowClass,
                         const std::optional<nlohmann::json>& userList) {
    const std::string name = lowered(windowClass);
    if (name.empty()) {
        return TargetKeys::standard();
    }
    TargetKeys keys = keysOf(name, userList);
    if (isChromiumBrowser(name)) {
        keys.fetchesPerPaste = 2;
        // Chromium inserts a pasted text only after its last request for
        // the clipboard, when its renderer gets to it, and inserts nothing
        // when the clipboard changed hands meanwhile; no request marks that
        // moment, which has come 160 ms after the last one on a busy
        // machine. A streamed answer goes in as one paste, after which the
        // clipboard keeps that text.
        keys.wholePaste = true;
    }
    return keys;
}

}  // namespace platform

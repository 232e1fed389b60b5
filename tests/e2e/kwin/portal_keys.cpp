// quillo-portal-keys: the user's hands on KWin for the end-to-end tests. KWin
// has no virtual keyboard protocol; this helper types through a RemoteDesktop
// session of the desktop portal of its own (the same PortalKeyboard the
// application uses), started once and kept for the run: KWin was seen to
// lose the last release of a session closed right after it, and to type
// that key again at the next session's start.
//
// It prints "ready" once the session takes keys. Then commands, one a line
// on standard input:
//   key COMBO...   each COMBO ("ctrl+Home", "Down", "shift+End",
//                  "ctrl+alt+super+1"; keys by their xkbcommon keysym names):
//                  its modifiers pressed, the key pressed and released, the
//                  modifiers released
// each answered with one line once the portal has taken its keys: "ok" or
// "error: why". It ends with its standard input (status 1 when the portal
// gave no keyboard).
#include "platform/desktop_services.h"
#include "platform/wayland/key_names.h"
#include "platform/wayland/portal_keyboard.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>

#include <xkbcommon/xkbcommon.h>

#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::wayland::PortalKeyboard;
namespace KeyFlag = platform::KeyFlag;

constexpr std::uint16_t kLeftShift = 42;

struct Stroke {
    std::uint16_t evdev = 0;
    std::uint64_t flags = 0;
};

// The evdev code of the key that types `name` (a keysym name) on the "us"
// layout without modifiers.
std::optional<std::uint16_t> evdevOf(xkb_keymap* keymap, const std::string& name) {
    const xkb_keysym_t wanted = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
    if (wanted == XKB_KEY_NoSymbol) {
        return std::nullopt;
    }
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap);
         code <= xkb_keymap_max_keycode(keymap); ++code) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms) > 0 &&
            xkb_keysym_to_lower(syms[0]) == xkb_keysym_to_lower(wanted)) {
            return static_cast<std::uint16_t>(code - 8);
        }
    }
    return std::nullopt;
}

std::optional<Stroke> parseCombo(xkb_keymap* keymap, const QString& combo) {
    Stroke stroke;
    const QStringList parts = combo.split(u'+');
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const QString modifier = parts[i].toLower();
        if (modifier == "ctrl") {
            stroke.flags |= KeyFlag::Command;
        } else if (modifier == "shift") {
            stroke.flags |= KeyFlag::Shift;
        } else if (modifier == "alt") {
            stroke.flags |= KeyFlag::Option;
        } else if (modifier == "super") {
            stroke.flags |= KeyFlag::Control;
        } else {
            return std::nullopt;
        }
    }
    const std::optional<std::uint16_t> evdev = evdevOf(keymap, parts.last().toStdString());
    if (!evdev) {
        return std::nullopt;
    }
    stroke.evdev = *evdev;
    return stroke;
}

void answer(const std::string& line) {
    std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_keymap* keymap = context ? platform::wayland::compileUsKeymap(context) : nullptr;
    if (!keymap) {
        std::cerr << "quillo-portal-keys: cannot compile the \"us\" keymap\n";
        return 2;
    }
    std::string whyNot;
    std::unique_ptr<PortalKeyboard> keyboard = PortalKeyboard::create({}, &whyNot);
    if (!keyboard) {
        std::cerr << "quillo-portal-keys: " << whyNot << "\n";
        return 1;
    }
    // "ready" once the session takes keys: Shift alone, which types nothing.
    keyboard->postKey(kLeftShift, 0, [&keyboard] {
        if (!keyboard->ready()) {
            std::cerr << "quillo-portal-keys: the portal gave no keyboard\n";
            QCoreApplication::exit(1);
            return;
        }
        answer("ready");
    });

    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end = pending.find('\n'); end != std::string::npos;
             end = pending.find('\n')) {
            const QString line = QString::fromStdString(pending.substr(0, end)).trimmed();
            pending.erase(0, end + 1);
            QStringList words = line.split(u' ', Qt::SkipEmptyParts);
            if (words.size() < 2 || words.takeFirst() != "key") {
                answer("error: unknown command");
                continue;
            }
            std::vector<Stroke> strokes;
            for (const QString& word : words) {
                if (const std::optional<Stroke> stroke = parseCombo(keymap, word)) {
                    strokes.push_back(*stroke);
                }
            }
            if (strokes.size() != static_cast<std::size_t>(words.size())) {
                answer("error: unknown key in \"" + line.toStdString() + "\"");
                continue;
            }
            // Strokes keep their order: the last one answers for all.
            for (std::size_t i = 0; i + 1 < strokes.size(); ++i) {
                keyboard->postKey(strokes[i].evdev, strokes[i].flags, nullptr);
            }
            keyboard->postKey(strokes.back().evdev, strokes.back().flags, [] { answer("ok"); });
        }
    });
    const int status = QCoreApplication::exec();
    keyboard.reset();
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    return status;
}

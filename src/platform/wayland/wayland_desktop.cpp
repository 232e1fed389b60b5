#include "platform/wayland/wayland_desktop.h"

#include "core/log.h"
#include "platform/callbacks.h"
#include "platform/key_codes.h"
#include "platform/screen_coordinates.h"
#include "platform/wayland/data_control.h"
#include "platform/wayland/key_names.h"
#include "platform/wayland/layer_indicator.h"
#include "platform/wayland/layer_menu.h"
#include "platform/wayland/portal_keyboard.h"
#include "platform/wayland/portal_shortcuts.h"
#include "platform/wayland/toplevels.h"
#include "platform/wayland/virtual_keyboard.h"
#include "platform/wayland/wayland_connection.h"

#include <QGuiApplication>
#include <QScreen>

#include <xkbcommon/xkbcommon.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>

namespace platform::wayland {
// What the compositor lacks of what the desktop needs; empty when nothing.
static std::string missingGlobals(const WaylandConnection& connection) {
    if (!connection.seat()) {
        return "the compositor has no seat";
    }
    if (!connection.dataControl()) {
        return "the compositor offers no wlr-data-control (clipboard)";
    }
    return {};
}

// Whether the desktop portal may stand in for the missing virtual keyboard:
// there is a session bus to reach it on, named in the environment or at its
// usual place in the runtime folder. create asks the portal itself.
static bool portalReachable() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus != nullptr && *bus != '\0') {
        return true;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    return runtime != nullptr && *runtime != '\0' &&
           ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool WaylandDesktop::available(std::string* whyNot) {
    std::unique_ptr<WaylandConnection> connection = WaylandConnection::connect(whyNot);
    if (!connection) {
        return false;
    }
    std::string missing = missingGlobals(*connection);
    if (missing.empty() && !connection->virtualKeyboards() && !portalReachable()) {
        missing =
            "the compositor offers no virtual keyboard and there is no session bus for "
            "the desktop portal";
    }
    if (!missing.empty() && whyNot) {
        *whyNot = missing;
    }
    return missing.empty();
}

std::unique_ptr<WaylandDesktop> WaylandDesktop::create(std::string* whyNot,
                                                       RestoreTokenStore tokens) {
    const auto fail = [whyNot](std::string reason) {
        if (whyNot) {
            *whyNot = std::move(reason);
        }
        return nullptr;
    };
    std::unique_ptr<WaylandConnection> connection = WaylandConnection::connect(whyNot);
    if (!connection) {
        return nullptr;
    }
    if (const std::string missing = missingGlobals(*connection); !missing.empty()) {
        return fail(missing);
    }
    std::unique_ptr<WaylandDesktop> desktop(new WaylandDesktop(std::move(connection)));
    // The seat's capabilities, the current selections and the windows.
    if (!desktop->connection_->roundtrip()) {
        return fail("the compositor does not answer");
    }
    if (desktop->connection_->virtualKeyboards()) {
        desktop->keyboard_ = VirtualKeyboard::create(*desktop->connection_, whyNot);
        if (!desktop->keyboard_) {
            return nullptr;
        }
    } else {
        std::string portalWhyNot;
        desktop->portalKeyboard_ = PortalKeyboard::create(std::move(tokens), &portalWhyNot);
        if (!desktop->portalKeyboard_) {
            return fail("the compositor offers no virtual keyboard, and " + portalWhyNot);
        }
        WaylandDesktop* self = desktop.get();
        desktop->portalKeyboard_->setRefusalHandler([self] { self->refuse(Refusal::KeysRefused); });
        // The same desktop's portal binds the hotkeys. Not on wlroots
        // compositors: their portal has no GlobalShortcuts, and another
        // desktop's back end answering in its place binds keys that never
        // reach us; the compositor's own bindings run `quilloai --run N`.
        desktop->startShortcuts();
    }
    // A reader that closes its pipe before our text is all written must not
    // end the process: the write just fails.
    std::signal(SIGPIPE, SIG_IGN);
    desktop->findCapabilities();
    desktop->connection_->attachToEventLoop();
    return desktop;
}

WaylandDesktop::WaylandDesktop(std::unique_ptr<WaylandConnection> connection)
    : connection_(std::move(connection)) {
    clipboard_ = std::make_unique<DataControl>(*connection_);
    if (connection_->toplevels()) {
        toplevels_ = std::make_unique<Toplevels>(*connection_);
    }
    indicator_ = LayerIndicator::create(*connection_);
    menu_ = LayerMenu::create(*connection_);
}

void WaylandDesktop::findCapabilities() {
    capabilities_.readsSelectionWithoutCopy = clipboard_->hasPrimary();
    // Only through the GlobalShortcuts portal (KWin).
    capabilities_.globalHotkeys = shortcuts_ != nullptr;
    // Sway and KWin tile or centre an ordinary window and focus it: the
    // indicator goes on a layer surface, where the compositor offers layer-shell.
    capabilities_.floatingWindowsStayUnfocused = false;
    capabilities_.indicatorSurface = indicator_.get();
    capabilities_.beepHeard = false;
}

WaylandDesktop::~WaylandDesktop() {
    // The objects on the connection go before it.
    menu_.reset();
    indicator_.reset();
    toplevels_.reset();
    clipboard_.reset();
    keyboard_.reset();
    if (usKeymap_) {
        xkb_keymap_unref(usKeymap_);
    }
    if (xkbContext_) {
        xkb_context_unref(xkbContext_);
    }
}

void WaylandDesktop::startShortcuts() {
    std::string whyNot;
    std::unique_ptr<PortalShortcuts> shortcuts = PortalShortcuts::create(&whyNot);
    if (!shortcuts) {
        logWarning("Горячие клавиши: " + whyNot);
        return;
    }
    // The portal's triggers name keys by their keysyms on the "us" layout.
    xkbContext_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    usKeymap_ = xkbContext_ ? compileUsKeymap(xkbContext_) : nullptr;
    if (!usKeymap_) {
        return;
    }
    shortcuts_ = std::move(shortcuts);
    shortcuts_->setRefusalHandler([this] { refuse(Refusal::HotkeysUnbound); });
}

std::vector<std::string> WaylandDesktop::meansReport() const {
    std::vector<std::string> lines;
    lines.push_back("Буфер обмена: wlr-data-control");
    lines.push_back(clipboard_->hasPrimary()
                        ? "Выделенный текст: PRIMARY через wlr-data-control, без копирования"
                        : "Выделенный текст: недоступен, копирование клавишами");
    lines.push_back(keyboard_ ? "Клавиши: виртуальная клавиатура"
                              : "Клавиши: портал RemoteDesktop");
    lines.push_back(toplevels_ ? "Окна: wlr-foreign-toplevel-management"
                               : "Окна: недоступны, активное окно неизвестно");
    lines.push_back(shortcuts_ ? "Горячие клавиши: портал GlobalShortcuts"
                               : "Горячие клавиши: недоступны, используйте quilloai --run N");
    lines.push_back("Указатель: центр основного экрана");
    lines.push_back(indicator_ ? "Индикатор ожидания: wlr-layer-shell, в центре экрана"
                               : "Индикатор ожидания: меню значка в трее");
    lines.push_back(menu_ ? "Меню действий: wlr-layer-shell, в центре экрана, с клавиатурой"
                          : "Меню действий: окно");
    return lines;
}

// --- clipboard

std::int64_t WaylandDesktop::changeCount() {
    return clipboard_->changeCount();
}

void WaylandDesktop::waitForChange(std::int64_t baseline, int timeoutMs,
                                   std::function<void(bool)> done) {
    clipboard_->waitForChange(baseline, timeoutMs, orNothing(std::move(done)));
}

void WaylandDesktop::clearContents(Done done) {
    clipboard_->clear(orNothing(std::move(done)));
}

void WaylandDesktop::setString(const std::string& text, Done done) {
    clipboard_->setText(text, orNothing(std::move(done)));
}

void WaylandDesktop::readString(std::function<void(std::optional<std::string>)> done) {
    clipboard_->readText(orNothing(std::move(done)));
}

void WaylandDesktop::readSelection(std::function<void(std::optional<std::string>)> done) {
    clipboard_->readPrimaryText(orNothing(std::move(done)));
}

void WaylandDesktop::setSelectionString(const std::string& text, Done done) {
    clipboard_->setPrimaryText(text, orNothing(std::move(done)));
}

void WaylandDesktop::waitUntilPasteTaken(int fetches, int timeoutMs,
                                         std::function<void(bool)> done) {
    clipboard_->waitUntilPasteTaken(fetches, timeoutMs, orNothing(std::move(done)));
}

// --- keys

void WaylandDesktop::postKey(std::uint16_t keyCode, std::uint64_t flags,
                             std::function<void(StepResult)> done) {
    done = orNothing(std::move(done));
    const std::optional<KeyCodeInfo> key = keyByVirtualCode(keyCode);
    if (!key) {
        postTo(&context_, [done = std::move(done), keyCode] { done(unknownKey(keyCode)); });
        return;
    }
    // The user's own keys cannot be read here (no global key state on
    // Wayland): the stroke carries its modifier state, which the compositor
    // sends to the focused window for it.
    Done typed = [done = std::move(done)] { done(StepResult::ok()); };
    if (keyboard_) {
        keyboard_->postKey(key->evdevCode, flags & KeyFlag::All, std::move(typed));
    } else {
        portalKeyboard_->postKey(key->evdevCode, flags & KeyFlag::All, std::move(typed));
    }
}

std::string WaylandDesktop::keyName(std::uint16_t keyCode) {
    const std::optional<KeyCodeInfo> key = keyByVirtualCode(keyCode);
    if (!key) {
        return {};
    }
    return keyboard_ ? keyboard_->keyName(key->evdevCode)
                     : portalKeyboard_->keyName(key->evdevCode);
}

void WaylandDesktop::postKeyIf(std::uint16_t keyCode, std::uint64_t flags,
                               std::function<bool()> stillMeant, std::function<void(bool)> done) {
    done = orNothing(std::move(done));
    if (!stillMeant()) {
        postTo(&context_, [done = std::move(done)] { done(false); });
        return;
    }
    postKey(keyCode, flags, [done = std::move(done)](StepResult) { done(true); });
}

// --- applications

std::optional<RunningApp> WaylandDesktop::frontmostApplication() {
    if (!toplevels_) {
        return std::nullopt;
    }
    const std::optional<Toplevels::Window> window = toplevels_->activated();
    if (!window) {
        return std::nullopt;
    }
    // The process behind a window is not told on Wayland.
    return RunningApp{window->appId, 0, window->id};
}

FocusState WaylandDesktop::focusOf(const RunningApp& app) {
    if (!toplevels_ || app.window == 0) {
        return FocusState::Unknown;  // no window list (KWin): nothing to tell
    }
    const std::optional<Toplevels::Window> window = toplevels_->find(app.window);
    if (!window) {
        return FocusState::Gone;
    }
    return window->activated ? FocusState::Holds : FocusState::Elsewhere;
}

void WaylandDesktop::activate(const RunningApp& app, std::function<void(StepResult)> done) {
    done = orNothing(std::move(done));
    // The window itself: when it is gone, no other window of the
    // application stands in for it.
    if (!toplevels_ || !toplevels_->find(app.window)) {
        postTo(&context_, [done = std::move(done), listed = toplevels_ != nullptr] {
            done(listed ? windowGone() : StepResult::failed("no window list"));
        });
        return;
    }
    toplevels_->activate(app.window, [done = std::move(done)](bool active) {
        done(active ? StepResult::ok() : notActivated());
    });
}

void WaylandDesktop::activateSelf() {
    // A Wayland client cannot take the focus; our windows are shown by Qt,
    // and the compositor focuses a new window itself.
}

// --- hotkeys

HotkeyRegistration WaylandDesktop::registerHotkey(std::uint32_t keyCode, std::uint32_t modifiers,
                                                  const std::string& name,
                                                  std::function<void()> pressed) {
    const std::optional<KeyCodeInfo> key = keyByVirtualCode(static_cast<std::uint16_t>(keyCode));
    const std::string keysym = key && usKeymap_ ? keysymNameOn(usKeymap_, key->evdevCode) : "";
    if (!shortcuts_ || keysym.empty()) {
        return HotkeyRegistration{std::nullopt, "not available here", kHotkeysUnavailable};
    }
    return HotkeyRegistration{
        shortcuts_->add(PortalShortcuts::triggerText(modifiers, keysym), name, std::move(pressed)),
        {},
        0};
}

bool WaylandDesktop::unregisterHotkey(HotkeyHandle handle) {
    return shortcuts_ && shortcuts_->remove(handle);
}

// --- pointer and the menu's surface

Point WaylandDesktop::pointerLocation() {
    // No global pointer position on Wayland: the centre of the primary screen.
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary) {
        return Point{};
    }
    const QRectF geometry(primary->geometry());
    return toDesktopPoint(geometry.center(), geometry);
}

MenuSurface* WaylandDesktop::menuSurface() {
    return menu_.get();
}

// --- permissions

bool WaylandDesktop::accessibilityTrusted() {
    return keyboard_ != nullptr || portalKeyboard_ != nullptr;
}

bool WaylandDesktop::inputMonitoringAllowed() {
    // Nothing is monitored globally here: the clipboard's changes come from
    // data-control, the triggers from the portal or the compositor's bindings.
    return true;
}

}  // namespace platform::wayland

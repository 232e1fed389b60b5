#include "platform/wayland/wayland_desktop.h"

#include "platform/key_codes.h"
#include "platform/local_key_monitor.h"
#include "platform/screen_coordinates.h"
#include "platform/wayland/data_control.h"
#include "platform/wayland/layer_indicator.h"
#include "platform/wayland/toplevels.h"
#include "platform/wayland/virtual_keyboard.h"
#include "platform/wayland/wayland_connection.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include <csignal>

namespace platform::wayland {
namespace {

template <typename... Args>
std::function<void(Args...)> orNothing(std::function<void(Args...)> f) {
    if (f) {
        return f;
    }
    return [](Args...) {};
}

}  // namespace

// What the compositor lacks of what the desktop needs; empty when nothing.
static std::string missingGlobals(const WaylandConnection& connection) {
    if (!connection.seat()) {
        return "the compositor has no seat";
    }
    if (!connection.dataControl()) {
        return "the compositor offers no wlr-data-control (clipboard)";
    }
    if (!connection.virtualKeyboards()) {
        return "the compositor offers no virtual keyboard";
    }
    return {};
}

bool WaylandDesktop::available(std::string* whyNot) {
    std::unique_ptr<WaylandConnection> connection = WaylandConnection::connect(whyNot);
    if (!connection) {
        return false;
    }
    const std::string missing = missingGlobals(*connection);
    if (!missing.empty() && whyNot) {
        *whyNot = missing;
    }
    return missing.empty();
}

std::unique_ptr<WaylandDesktop> WaylandDesktop::create(std::string* whyNot) {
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
    desktop->keyboard_ = VirtualKeyboard::create(*desktop->connection_, whyNot);
    if (!desktop->keyboard_) {
        return nullptr;
    }
    // A reader that closes its pipe before our text is all written must not
    // end the process: the write just fails.
    std::signal(SIGPIPE, SIG_IGN);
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
    monitors_ = std::make_unique<LocalKeyMonitors>();
}

WaylandDesktop::~WaylandDesktop() {
    // The objects on the connection go before it.
    indicator_.reset();
    toplevels_.reset();
    clipboard_.reset();
    keyboard_.reset();
}

std::vector<std::string> WaylandDesktop::meansReport() const {
    std::vector<std::string> lines;
    lines.push_back("Буфер обмена: wlr-data-control");
    lines.push_back(clipboard_->hasPrimary()
                        ? "Выделенный текст: PRIMARY через wlr-data-control, без копирования"
                        : "Выделенный текст: недоступен, копирование клавишами");
    lines.push_back("Клавиши: виртуальная клавиатура");
    lines.push_back(toplevels_ ? "Окна: wlr-foreign-toplevel-management"
                               : "Окна: недоступны, активное окно неизвестно");
    lines.push_back("Горячие клавиши: недоступны, используйте quilloai --run N");
    lines.push_back("Указатель: центр основного экрана");
    lines.push_back(indicator_ ? "Индикатор ожидания: wlr-layer-shell, в центре экрана"
                               : "Индикатор ожидания: меню значка в трее");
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

bool WaylandDesktop::readsSelectionWithoutCopy() {
    return clipboard_->hasPrimary();
}

// --- keys

void WaylandDesktop::postKey(std::uint16_t keyCode, std::uint64_t flags, Done done) {
    done = orNothing(std::move(done));
    const std::optional<KeyCodeInfo> key = keyByVirtualCode(keyCode);
    if (!key) {
        postTo(&context_, std::move(done));
        return;
    }
    // The user's own keys cannot be read here (no global key state on
    // Wayland): the stroke carries its modifier state, which the compositor
    // sends to the focused window for it.
    keyboard_->postKey(key->evdevCode, flags & KeyFlag::All, std::move(done));
}

std::string WaylandDesktop::keyName(std::uint16_t keyCode) {
    const std::optional<KeyCodeInfo> key = keyByVirtualCode(keyCode);
    return key ? keyboard_->keyName(key->evdevCode) : std::string();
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

void WaylandDesktop::activate(const RunningApp& app, Done done) {
    done = orNothing(std::move(done));
    std::optional<Toplevels::Window> window;
    if (toplevels_) {
        // The window itself; else, when it is gone, one of the application's.
        window = toplevels_->find(app.window);
        if (!window && !app.identifier.empty()) {
            window = toplevels_->findByAppId(app.identifier);
        }
    }
    if (!window) {
        postTo(&context_, std::move(done));
        return;
    }
    toplevels_->activate(window->id, [done = std::move(done)](bool) { done(); });
}

void WaylandDesktop::activateSelf() {
    // A Wayland client cannot take the focus; our windows are shown by Qt,
    // and the compositor focuses a new window itself.
}

// --- hotkeys and key monitors

HotKeyRegistration WaylandDesktop::registerHotKey(std::uint32_t, std::uint32_t, HotKeyID) {
    return HotKeyRegistration{kHotKeysUnavailable, std::nullopt};
}

std::int32_t WaylandDesktop::unregisterHotKey(HotKeyRef) {
    return kHotKeysUnavailable;
}

void WaylandDesktop::setHotKeyHandler(std::function<void(HotKeyID)>) {}

KeyMonitors::MonitorId WaylandDesktop::addLocalKeyDownMonitor(
    std::function<bool(const KeyEvent&)> handler) {
    return monitors_->add(std::move(handler));
}

void WaylandDesktop::removeMonitor(MonitorId id) {
    monitors_->remove(id);
}

// --- pointer, screens, feedback

Point WaylandDesktop::pointerLocation() {
    // No global pointer position on Wayland: the centre of the primary screen.
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary) {
        return Point{};
    }
    const QRectF geometry(primary->geometry());
    return toDesktopPoint(geometry.center(), geometry);
}

std::vector<Screen> WaylandDesktop::screens() {
    return qtScreens();
}

IndicatorSurface* WaylandDesktop::indicatorSurface() {
    return indicator_.get();
}

void WaylandDesktop::beep() {
    QApplication::beep();
}

// --- time

double WaylandDesktop::now() {
    return QtTimers::now();
}

Clock::TimerId WaylandDesktop::startSingleShotTimer(int ms, std::function<void()> fired) {
    return timers_.start(ms, std::move(fired));
}

void WaylandDesktop::cancelTimer(TimerId id) {
    timers_.cancel(id);
}

// --- permissions

bool WaylandDesktop::accessibilityTrusted() {
    return keyboard_ != nullptr;
}

bool WaylandDesktop::inputMonitoringAllowed() {
    // Nothing is monitored globally here: the clipboard's changes come from
    // data-control, the triggers from the compositor's bindings.
    return true;
}

bool WaylandDesktop::requestInputMonitoring() {
    return inputMonitoringAllowed();
}

}  // namespace platform::wayland

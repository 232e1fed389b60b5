#pragma once

#include "platform/desktop_base.h"
#include "platform/menu_surface.h"
#include "platform/wayland/portal_keyboard.h"

#include <QObject>

#include <memory>
#include <string>
#include <vector>

struct xkb_context;
struct xkb_keymap;

namespace platform::wayland {

class DataControl;
class LayerIndicator;
class LayerMenu;
class PortalKeyboard;
class PortalShortcuts;
class Toplevels;
class VirtualKeyboard;
class WaylandConnection;

// The real desktop on Wayland compositors with wlr-data-control (sway, KWin),
// through a Wayland connection of its own: the clipboard and the selection
// through wlr-data-control, synthetic keys through one virtual keyboard or,
// where the compositor has none (KWin), through the desktop portal's
// RemoteDesktop session; the windows through wlr-foreign-toplevel-management
// where offered; the wait indicator and the action menu's surface through
// wlr-layer-shell where offered.
// There are no global key grabs on Wayland: where the portal
// types the keys, it binds the hotkeys too (GlobalShortcuts) when it has
// them; elsewhere registerHotkey fails and the compositor's own key bindings
// run `quilloai --run N` / `--menu` instead. There is no global pointer position
// either: the pointer is taken to be at the centre of the primary screen.
// Main thread only; no call blocks beyond the round trips and portal
// questions at creation.
class WaylandDesktop final : public QtDesktop {
public:
    // Nothing (and the reason in `whyNot`) when WAYLAND_DISPLAY is unset, the
    // compositor cannot be reached, or it lacks data-control, or it lacks the
    // virtual keyboard and no RemoteDesktop portal offers a keyboard. Needs a
    // QCoreApplication (the connection is read from its loop). `tokens` keep
    // the portal's restore token between runs.
    static std::unique_ptr<WaylandDesktop> create(std::string* whyNot = nullptr,
                                                  RestoreTokenStore tokens = {});
    // Whether create would find what it needs, asked on a connection of its
    // own that is closed again; needs no Qt, so it can decide which platform
    // Qt itself runs on. Without a virtual keyboard it counts on the portal
    // when there is a session bus to reach it on; create asks the portal.
    static bool available(std::string* whyNot = nullptr);
    ~WaylandDesktop() override;
    WaylandDesktop(const WaylandDesktop&) = delete;
    WaylandDesktop& operator=(const WaylandDesktop&) = delete;

    // One line per service naming the means it uses, for the launch log.
    std::vector<std::string> meansReport() const;

    std::int64_t changeCount() override;
    void waitForChange(std::int64_t baseline, int timeoutMs,
                       std::function<void(bool changed)> done) override;
    void clearContents(Done done) override;
    void setString(const std::string& text, Done done) override;
    void readString(std::function<void(std::optional<std::string>)> done) override;
    void readSelection(std::function<void(std::optional<std::string>)> done) override;
    void setSelectionString(const std::string& text, Done done) override;
    void waitUntilPasteTaken(int fetches, int timeoutMs,
                             std::function<void(bool taken)> done) override;

    void postKey(std::uint16_t keyCode, std::uint64_t flags,
                 std::function<void(StepResult)> done) override;
    void postKeyIf(std::uint16_t keyCode, std::uint64_t flags, std::function<bool()> stillMeant,
                   std::function<void(bool typed)> done) override;
    std::string keyName(std::uint16_t keyCode) override;

    std::optional<RunningApp> frontmostApplication() override;
    FocusState focusOf(const RunningApp& app) override;
    void activate(const RunningApp& app, std::function<void(StepResult)> done) override;
    void activateSelf() override;

    HotkeyRegistration registerHotkey(std::uint32_t keyCode, std::uint32_t modifiers,
                                      const std::string& name,
                                      std::function<void()> pressed) override;
    bool unregisterHotkey(HotkeyHandle handle) override;

    Point pointerLocation() override;
    // The action menu's surface: a layer surface that takes the keyboard,
    // where the compositor offers layer-shell; null elsewhere.
    MenuSurface* menuSurface();

    bool accessibilityTrusted() override;
    bool inputMonitoringAllowed() override;

    // The code (for the log) of a registration refused because there is no
    // way to grab a key here.
    static constexpr std::int32_t kHotkeysUnavailable = -1;

private:
    explicit WaylandDesktop(std::unique_ptr<WaylandConnection> connection);
    // The GlobalShortcuts portal's session, where the portal has one.
    void startShortcuts();
    // What the parts made by create offer: filled once, when it is done.
    void findCapabilities();

    std::unique_ptr<WaylandConnection> connection_;
    std::unique_ptr<DataControl> clipboard_;
    std::unique_ptr<VirtualKeyboard> keyboard_;       // or
    std::unique_ptr<PortalKeyboard> portalKeyboard_;  // where there is no virtual keyboard
    std::unique_ptr<PortalShortcuts> shortcuts_;      // none without the portal
    xkb_context* xkbContext_ = nullptr;               // for the hotkeys' key names
    xkb_keymap* usKeymap_ = nullptr;
    std::unique_ptr<Toplevels> toplevels_;       // none when the compositor lacks them
    std::unique_ptr<LayerIndicator> indicator_;  // none without layer-shell
    std::unique_ptr<LayerMenu> menu_;            // none without layer-shell
    QObject context_;  // declared last: gone first, with the steps not yet run
};

}  // namespace platform::wayland

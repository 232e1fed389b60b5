#pragma once

#include "platform/desktop_services.h"

#include <functional>
#include <optional>

// The window a transform's answer goes to: the one its text came from,
// recorded when the user triggered it. Keys meant for it are typed only
// while it holds the keyboard focus; while another window (or a menu of
// ours) has it, pastes wait for it to come back.
class PasteTarget {
public:
    // How often a waiting paste looks whether the window is back.
    static constexpr int kFocusPollMs = 100;

    PasteTarget(platform::Applications& applications, platform::Clock& clock);
    ~PasteTarget();
    PasteTarget(const PasteTarget&) = delete;
    PasteTarget& operator=(const PasteTarget&) = delete;

    // A new transform's window; nothing: the desktop does not tell which
    // window it came from, and keys go wherever the focus is, as they must.
    // Ends any wait of the transform before.
    void set(std::optional<platform::RunningApp> window);
    const std::optional<platform::RunningApp>& window() const { return window_; }

    // Where the focus is, as seen from the window. A menu of ours that holds
    // the keyboard counts as another window.
    platform::FocusState focus();
    // Whether keys typed now go to the window (or nobody can tell).
    bool ready();

    enum class Wait { Ready, Gone, TimedOut, Cancelled };
    // `done(Ready)` once the window is ready (at once when it is), `Gone`
    // when it was closed, `TimedOut` when `limitMs` passed without it (no
    // limit when negative). Always from the event loop. One wait at a time:
    // a new one, `set` or `cancel` ends the one before with `Cancelled`.
    void whenReady(int limitMs, std::function<void(Wait)> done);
    void cancel();
    bool waiting() const { return poll_.has_value(); }

private:
    void look(std::int64_t waitedMs, int limitMs);

    platform::Applications& applications_;
    platform::Clock& clock_;
    std::optional<platform::RunningApp> window_;
    std::optional<platform::Clock::TimerId> poll_;
    std::function<void(Wait)> done_;
};

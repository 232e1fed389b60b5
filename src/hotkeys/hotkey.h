#pragma once

#include "platform/desktop_services.h"

#include <QObject>

#include <cstdint>
#include <optional>
#include <string>

// One global hotkey: the combination it holds on the desktop, if any, and
// what a press of it runs. A press reaches run() through the main queue,
// never inside the desktop's event delivery. Destroyed, it lets its
// combination go.
class Hotkey : public QObject {
    Q_OBJECT

public:
    struct Combination {
        std::uint32_t keyCode = 0;
        std::uint32_t modifiers = 0;  // HotkeyModifier bits
        bool operator==(const Combination&) const = default;
    };

    ~Hotkey() override;

    // Registers `combination`; once the desktop has it, the combination held
    // before is let go. Refused, the one held before stays.
    platform::HotkeyRegistration take(Combination combination);
    // Lets the combination held go; nothing when none is.
    void release();
    // The combination held; nothing when none is.
    const std::optional<Combination>& held() const { return held_; }

protected:
    // `name` is what the desktop may list the hotkey by.
    Hotkey(platform::Hotkeys& desktop, std::string name, QObject* parent);
    virtual void run() = 0;

private:
    platform::Hotkeys& desktop_;
    std::string name_;
    std::optional<platform::HotkeyHandle> handle_;
    std::optional<Combination> held_;  // what handle_ holds
};

// The main hotkey: opens the action menu.
class MenuHotkey final : public Hotkey {
    Q_OBJECT

public:
    explicit MenuHotkey(platform::Hotkeys& desktop, QObject* parent = nullptr);

signals:
    void menuRequested();

protected:
    void run() override;
};

// An action hotkey: runs the template at its index (0-based).
class TemplateHotkey final : public Hotkey {
    Q_OBJECT

public:
    TemplateHotkey(platform::Hotkeys& desktop, long long index, QObject* parent = nullptr);
    long long index() const { return index_; }

signals:
    void templateRequested(long long index);

protected:
    void run() override;

private:
    long long index_;
};

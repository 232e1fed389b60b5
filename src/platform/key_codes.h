#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace platform {

// One row per physical key: its virtual key code (the code the settings
// store), its Linux evdev code (X keycode = evdev + 8) and what it types on a
// US layout.
struct KeyCodeInfo {
    std::uint16_t virtualCode;
    std::uint16_t evdevCode;
    const char* usName;
};

std::span<const KeyCodeInfo> keyCodeTable();
std::optional<KeyCodeInfo> keyByVirtualCode(std::uint16_t virtualCode);
std::optional<KeyCodeInfo> keyByEvdevCode(std::uint16_t evdevCode);

}  // namespace platform

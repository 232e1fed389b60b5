#pragma once

#include <array>
#include <cstdint>

// The action hotkeys' combinations: Control + Option + Command with a
// main-row digit key 1 to 9; action hotkey n runs template n - 1.
inline constexpr std::uint32_t kActionHotkeyModifiers = 6400;
inline constexpr std::array<std::uint32_t, 9> kActionHotkeyCodes = {18, 19, 20, 21, 23,
                                                                    22, 26, 28, 25};

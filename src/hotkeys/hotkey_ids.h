#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// The program's four-character code: each UTF-8 byte shifted in from the
// right, so bytes past the fourth push the first ones out.
constexpr std::uint32_t fourCharCode(std::string_view text) {
    std::uint32_t code = 0;
    for (const char c : text) {
        code = (code << 8) | static_cast<std::uint8_t>(c);
    }
    return code;
}

inline constexpr std::uint32_t kHotKeySignature = fourCharCode("QUIL");
inline constexpr std::uint32_t kMainHotKeyNumber = 1;
inline constexpr std::uint32_t kActionHotKeyModifiers = 6400;  // Control + Option + Command
// The main-row digit keys 1 to 9; action hotkey n runs template n - 1.
inline constexpr std::array<std::uint32_t, 9> kActionHotKeyCodes = {18, 19, 20, 21, 23,
                                                                    22, 26, 28, 25};

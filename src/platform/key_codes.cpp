/*
 * Maps each physical key between its virtual code, its evdev code and what it types on a US
 * layout, using one constant table. The rows are sorted by virtual code and leave gaps. Both
 * lookups scan the table linearly and return the first matching row, so a code that appears in no
 * row gives nothing. keyCodeTable exposes the whole table so callers can iterate it, and the rows
 * keep static storage for the life of the program.
 */
#include "platform/key_codes.h"

#include <linux/input-event-codes.h>

#include <array>

namespace platform {
namespace {

// clang-format off
constexpr std::array kTable = {
    KeyCodeInfo{0, KEY_A, "A"},          KeyCodeInfo{1, KEY_S, "S"},
    KeyCodeInfo{2, KEY_D, "D"},          KeyCodeInfo{3, KEY_F, "F"},
    KeyCodeInfo{4, KEY_H, "H"},          KeyCodeInfo{5, KEY_G, "G"},
    KeyCodeInfo{6, KEY_Z, "Z"},          KeyCodeInfo{7, KEY_X, "X"},
    KeyCodeInfo{8, KEY_C, "C"},          KeyCodeInfo{9, KEY_V, "V"},
    KeyCodeInfo{10, KEY_102ND, "<"},     KeyCodeInfo{11, KEY_B, "B"},
    KeyCodeInfo{12, KEY_Q, "Q"},         KeyCodeInfo{13, KEY_W, "W"},
    KeyCodeInfo{14, KEY_E, "E"},         KeyCodeInfo{15, KEY_R, "R"},
    KeyCodeInfo{16, KEY_Y, "Y"},         KeyCodeInfo{17, KEY_T, "T"},
    KeyCodeInfo{18, KEY_1, "1"},         KeyCodeInfo{19, KEY_2, "2"},
    KeyCodeInfo{20, KEY_3, "3"},         KeyCodeInfo{21, KEY_4, "4"},
    KeyCodeInfo{22, KEY_6, "6"},         KeyCodeInfo{23, KEY_5, "5"},
    KeyCodeInfo{24, KEY_EQUAL, "="},     KeyCodeInfo{25, KEY_9, "9"},
    KeyCodeInfo{26, KEY_7, "7"},         KeyCodeInfo{27, KEY_MINUS, "-"},
    KeyCodeInfo{28, KEY_8, "8"},         KeyCodeInfo{29, KEY_0, "0"},
    KeyCodeInfo{30, KEY_RIGHTBRACE, "]"}, KeyCodeInfo{31, KEY_O, "O"},
    KeyCodeInfo{32, KEY_U, "U"},         KeyCodeInfo{33, KEY_LEFTBRACE, "["},
    KeyCodeInfo{34, KEY_I, "I"},         KeyCodeInfo{35, KEY_P, "P"},
    KeyCodeInfo{36, KEY_ENTER, ""},      KeyCodeInfo{37, KEY_L, "L"},
    KeyCodeInfo{38, KEY_J, "J"},         KeyCodeInfo{39, KEY_APOSTROPHE, "'"},
    KeyCodeInfo{40, KEY_K, "K"},         KeyCodeInfo{41, KEY_SEMICOLON, ";"},
    KeyCodeInfo{42, KEY_BACKSLASH, "\\"}, KeyCodeInfo{43, KEY_COMMA, ","},
    KeyCodeInfo{44, KEY_SLASH, "/"},     KeyCodeInfo{45, KEY_N, "N"},
    KeyCodeInfo{46, KEY_M, "M"},         KeyCodeInfo{47, KEY_DOT, "."},
    KeyCodeInfo{48, KEY_TAB, ""},        KeyCodeInfo{49, KEY_SPACE, " "},
    KeyCodeInfo{50, KEY_GRAVE, "`"},     KeyCodeInfo{51, KEY_BACKSPACE, ""},
    KeyCodeInfo{53, KEY_ESC, ""},        KeyCodeInfo{65, KEY_KPDOT, "."},
    KeyCodeInfo{67, KEY_KPASTERISK, "*"}, KeyCodeInfo{69, KEY_KPPLUS, "+"},
    KeyCodeInfo{71, KEY_NUMLOCK, ""},    KeyCodeInfo{75, KEY_KPSLASH, "/"},
    KeyCodeInfo{76, KEY_KPENTER, ""},    KeyCodeInfo{78, KEY_KPMINUS, "-"},
    KeyCodeInfo{81, KEY_KPEQUAL, "="},   KeyCodeInfo{82, KEY_KP0, "0"},
    KeyCodeInfo{83, KEY_KP1, "1"},       KeyCodeInfo{84, KEY_KP2, "2"},
    KeyCodeInfo{85, KEY_KP3, "3"},       KeyCodeInfo{86, KEY_KP4, "4"},
    KeyCodeInfo{87, KEY_KP5, "5"},       KeyCodeInfo{88, KEY_KP6, "6"},
    KeyCodeInfo{89, KEY_KP7, "7"},       KeyCodeInfo{91, KEY_KP8, "8"},
    KeyCodeInfo{92, KEY_KP9, "9"},       KeyCodeInfo{96, KEY_F5, ""},
    KeyCodeInfo{97, KEY_F6, ""},         KeyCodeInfo{98, KEY_F7, ""},
    KeyCodeInfo{99, KEY_F3, ""},         KeyCodeInfo{100, KEY_F8, ""},
    KeyCodeInfo{101, KEY_F9, ""},        KeyCodeInfo{103, KEY_F11, ""},
    KeyCodeInfo{105, KEY_F13, ""},       KeyCodeInfo{107, KEY_F14, ""},
    KeyCodeInfo{109, KEY_F10, ""},       KeyCodeInfo{111, KEY_F12, ""},
    KeyCodeInfo{113, KEY_F15, ""},       KeyCodeInfo{114, KEY_INSERT, ""},
    KeyCodeInfo{115, KEY_HOME, ""},      KeyCodeInfo{116, KEY_PAGEUP, ""},
    KeyCodeInfo{117, KEY_DELETE, ""},    KeyCodeInfo{118, KEY_F4, ""},
    KeyCodeInfo{119, KEY_END, ""},       KeyCodeInfo{120, KEY_F2, ""},
    KeyCodeInfo{121, KEY_PAGEDOWN, ""},  KeyCodeInfo{122, KEY_F1, ""},
    KeyCodeInfo{123, KEY_LEFT, ""},      KeyCodeInfo{124, KEY_RIGHT, ""},
    KeyCodeInfo{125, KEY_DOWN, ""},      KeyCodeInfo{126, KEY_UP, ""},
};
// clang-format on

}  // namespace

// The span views the namespace-scope constexpr array, so it stays valid for as long as the program
// runs.
std::span<const KeyCodeInfo> keyCodeTable() {
    return kTable;
}

// A linear scan, which is enough for a table this small. Codes missing from the table fall through
// to nothing: for example, 52 lies between the rows for 51 and 53 and finds no row.
std::optional<KeyCodeInfo> keyByVirtualCode(std::uint16_t virtualCode) {
    for (const KeyCodeInfo& key : kTable) {
        if (key.virtualCode == virtualCode) {
            return key;
        }
    }
    return std::nullopt;
}

// The same scan, keyed on the evdev column. Callers that hold an X or XKB keycode must subtract 8
// first, as LocalKeyMonitors::translate does.
std::optional<KeyCodeInfo> keyByEvdevCode(std::uint16_t evdevCode) {
    for (const KeyCodeInfo& key : kTable) {
        if (key.evdevCode == evdevCode) {
            return key;
        }
    }
    return std::nullopt;
}

}  // namespace platform

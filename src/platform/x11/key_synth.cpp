#include "platform/x11/key_synth.h"

#include "platform/desktop_services.h"
#include "platform/key_codes.h"
#include "platform/modifier_keys.h"
#include "platform/x11/event_pump.h"
#include "platform/x11/keyboard_map.h"
#include "platform/x11/xcb_util.h"

#include <xcb/xtest.h>

#include <linux/input-event-codes.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::x11 {
namespace {

constexpr xcb_keycode_t kEvdevOffset = 8;

// Keypad keys type the same everywhere; their names in the table are only labels.
bool isKeypadKey(std::uint16_t virtualCode) {
    return virtualCode >= 65 && virtualCode <= 92;
}

// The Latin symbol a shortcut means by this key ("c" for Copy), if any.
std::optional<xkb_keysym_t> latinKeysym(const KeyCodeInfo& key) {
    const std::string_view name = key.usName;
    if (name.size() != 1 || isKeypadKey(key.virtualCode) || name[0] == ' ') {
        return std::nullopt;
    }
    // Latin-1 keysyms are the characters themselves.
    return static_cast<xkb_keysym_t>(std::tolower(static_cast<unsigned char>(name[0])));
}

// Modifiers pressed so far; whatever happens, they are released again.
class HeldModifiers {
public:
    explicit HeldModifiers(std::function<void(xcb_keycode_t)> release)
        : release_(std::move(release)) {}
    ~HeldModifiers() {
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
            release_(*it);
        }
    }
    HeldModifiers(const HeldModifiers&) = delete;
    HeldModifiers& operator=(const HeldModifiers&) = delete;
    void add(xcb_keycode_t keycode) { held_.push_back(keycode); }

private:
    std::function<void(xcb_keycode_t)> release_;
    std::vector<xcb_keycode_t> held_;
};

}  // namespace

bool KeySynth::anyKeyHeld() {
    const XcbPtr<xcb_query_keymap_reply_t> reply(
        xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr));
    if (!reply) {
        return false;
    }
    for (const std::uint8_t byte : reply->keys) {
        if (byte != 0) {
            return true;
        }
    }
    return false;
}

void KeySynth::fakeKey(std::uint8_t type, xcb_keycode_t keycode) {
    xcb_test_fake_input(connection_, type, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

void KeySynth::postKey(std::uint16_t keyCode, std::uint64_t flags, std::function<bool()> stillMeant,
                       std::function<void(bool)> done) {
    strokes_.push_back(Stroke{keyCode, flags, std::move(stillMeant), std::move(done),
                              QDeadlineTimer(kReleaseWait)});
    if (!polling_) {
        typePending();
    }
}

void KeySynth::typePending() {
    while (!strokes_.empty()) {
        Stroke& stroke = strokes_.front();
        const std::optional<KeyCodeInfo> key = keyByVirtualCode(stroke.keyCode);
        // While the hotkey's keys are held the keyboard is grabbed for us,
        // and a held Alt or Super would turn Ctrl+C into another shortcut.
        if (key && !stroke.releaseBound.hasExpired() && anyKeyHeld()) {
            polling_ = true;
            QTimer::singleShot(kReleasePoll, Qt::PreciseTimer, &context_, [this] {
                polling_ = false;
                typePending();
            });
            return;
        }
        const bool meant = !stroke.stillMeant || stroke.stillMeant();
        if (key && meant) {
            type(*key, stroke.flags);
        }
        postTo(&context_, [done = std::move(stroke.done), meant] { done(meant); });
        strokes_.pop_front();
    }
}

void KeySynth::type(const KeyCodeInfo& key, std::uint64_t flags) {
    const std::optional<KeyboardMap> map = keymap_.current();
    auto keycode = static_cast<xcb_keycode_t>(key.evdevCode + kEvdevOffset);
    if (const auto latin = latinKeysym(key); latin && map && map->keysym(keycode) != *latin) {
        // Another layout is active (Russian, Dvorak): shortcuts go by the
        // symbol, so type the key that gives it, or lend one that will.
        if (const auto typing = map->keycodeTyping(*latin)) {
            keycode = *typing;
        } else if (const auto lent = lendKeycode(*latin)) {
            keycode = *lent;
        }
    }

    {
        HeldModifiers modifiers(
            [this](xcb_keycode_t modifier) { fakeKey(XCB_KEY_RELEASE, modifier); });
        for (const ModifierKey& modifier : kModifierKeys) {
            if ((flags & modifier.flag) == 0) {
                continue;
            }
            std::optional<xcb_keycode_t> modifierKey;
            if (map) {
                modifierKey = map->keycodeTyping(modifier.keysym);
            }
            const xcb_keycode_t code =
                modifierKey.value_or(static_cast<xcb_keycode_t>(modifier.evdevCode + kEvdevOffset));
            fakeKey(XCB_KEY_PRESS, code);
            modifiers.add(code);
        }
        fakeKey(XCB_KEY_PRESS, keycode);
        fakeKey(XCB_KEY_RELEASE, keycode);
    }
    // Typed once the server has handled it: the keys are in the target's queue.
    sync(connection_);
}

KeySynth::KeySynth(xcb_connection_t* connection, KeymapCache& keymap)
    : connection_(connection), keymap_(keymap) {
    returnTimer_.setSingleShot(true);
    QObject::connect(&returnTimer_, &QTimer::timeout, &context_, [this] { returnLentKeycodes(); });
}

KeySynth::~KeySynth() {
    returnLentKeycodes();
}

std::optional<xcb_keycode_t> KeySynth::lendKeycode(xkb_keysym_t latin) {
    // Clients re-read the keymap when they handle the mapping change, which
    // may be after the stroke: the keycode keeps its symbol for a while,
    // and the strokes that follow (the next pasted piece) reuse it.
    returnTimer_.start(kLendTime);
    if (const auto lent = lent_.find(latin); lent != lent_.end()) {
        return lent->second;
    }
    const std::optional<xcb_keycode_t> spare = findSpareKeycode(connection_);
    if (!spare) {
        return std::nullopt;
    }
    setCoreKeysyms(connection_, *spare, {latin, xkb_keysym_to_upper(latin)});
    lent_[latin] = *spare;
    return spare;
}

void KeySynth::returnLentKeycodes() {
    for (const auto& [latin, keycode] : lent_) {
        setCoreKeysyms(connection_, keycode, {});
    }
    if (!lent_.empty()) {
        sync(connection_);
    }
    lent_.clear();
}

}  // namespace platform::x11

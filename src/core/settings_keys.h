#pragma once

#include "core/settings_store.h"

#include <cstdint>
#include <optional>
#include <string>

// Every settings key, declared once with the value its readers use when the
// key is absent. A key's type decides its reading rule; every reader goes
// through `read`.
namespace settings {

// Absent: the default. Present: the store's boolean reading of whatever is stored.
struct BoolKey {
    const char* name;
    bool absent;
};
// Absent, or not a text: the default.
struct TextKey {
    const char* name;
    const char* absent;
};
// Must be a number, read as unsigned 32-bit; anything else counts as absent.
struct UIntKey {
    const char* name;
    std::uint32_t absent;
};
// Must be a data value; anything else counts as absent (the reader decides what follows).
struct DataKey {
    const char* name;
};
// Must be a JSON array; anything else counts as absent.
struct ListKey {
    const char* name;
};

// OpenAI model name, exactly as typed. Absent: empty, so OpenAI requests fail
// with "Model is empty" (the settings window proposes "gpt-4.1-nano").
inline constexpr TextKey model{"settings.model", ""};
// OpenAI's "priority" service tier.
inline constexpr BoolKey priority{"settings.priority", true};
// Answers streamed and pasted piece by piece. The settings window shows its
// box unticked while the key is absent; transforms stream.
inline constexpr BoolKey streamingPaste{"settings.streamingPaste", true};
// Requests go to the hosted service rather than to OpenAI.
inline constexpr BoolKey quilloEnabled{"settings.quilloEnabled", true};
// "helsinki" selects Helsinki; any other text means Madrid.
inline constexpr TextKey quilloRegion{"settings.quilloRegion", "madrid"};
// Where OpenAI requests go: an http(s) URL ending before "/chat/completions"
// (a server on this machine, say). Empty or absent: OPENAI_BASE_URL from the
// environment, else https://api.openai.com/v1.
inline constexpr TextKey openAIBaseURL{"settings.openAIBaseURL", ""};
// The template list: the JSON array of templates as bytes.
inline constexpr DataKey queries{"settings.queries"};
// The action-menu hotkey: a virtual key code (49 = Space) and a modifier
// mask (0x1900 = Control + Option + Command).
inline constexpr UIntKey hotkeyKeyCode{"settings.hotkeyKeyCode", 49};
inline constexpr UIntKey hotkeyModifiers{"settings.hotkeyModifiers", 6400};
// The user's own copy and paste keys per window class, written by hand
// (platform/target_keys.h says the entries' form).
inline constexpr ListKey windowKeys{"settings.windowKeys"};
// Never kept in the store: the desktop portal's restore token for the
// RemoteDesktop session that types our keys on Wayland compositors without a
// virtual keyboard (KWin), which starts the session again without asking the
// user, lives in the keyring. A text found here (left by an earlier version)
// is moved there.
inline constexpr TextKey remoteDesktopRestoreToken{"wayland.remoteDesktopRestoreToken", ""};
// Never kept in the store: the keyring account of the OpenAI API key. A text
// found under it (left by an earlier version) is moved into the keyring.
inline constexpr const char* apiKey = "settings.apiKey";

inline bool read(const SettingsStore& store, BoolKey key) {
    return store.boolValue(key.name).value_or(key.absent);
}
inline std::string read(const SettingsStore& store, TextKey key) {
    return store.stringValue(key.name).value_or(key.absent);
}
inline std::uint32_t read(const SettingsStore& store, UIntKey key) {
    return store.uint32Value(key.name).value_or(key.absent);
}
inline std::optional<Bytes> read(const SettingsStore& store, DataKey key) {
    return store.dataValue(key.name);
}
inline std::optional<nlohmann::json> read(const SettingsStore& store, ListKey key) {
    return store.listValue(key.name);
}

}  // namespace settings

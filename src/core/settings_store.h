#pragma once

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

class QObject;

// The typed key-value store of the user's settings: one JSON object in
// $XDG_CONFIG_HOME/quilloai/defaults.json (mode 0600). Values keep their kind:
// booleans as true/false, integers as numbers, texts as strings, byte strings
// as {"data": "<base64>"}. Every write replaces the file atomically. The file
// is read afresh whenever it changed on disk, so an edit made while the
// program runs is seen by the next reader. Safe to use from any thread.
//
// A file that does not parse may be one another program is writing in place
// (truncated, then written piece by piece): it is read again after
// kRereadPause, from a timer of the thread that made the store, and set
// aside only when it still does not parse and has not changed (same size and
// time). Until then the settings last read stay in use, and nothing is written.
class SettingsStore {
public:
    static constexpr std::chrono::milliseconds kRereadPause{500};

    explicit SettingsStore(std::filesystem::path file);
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // $XDG_CONFIG_HOME/quilloai/defaults.json, or ~/.config/quilloai/defaults.json.
    static std::filesystem::path defaultPath();

    const std::filesystem::path& path() const { return file_; }

    // Whether any object, of any kind, is stored under `key`.
    bool contains(const std::string& key) const;

    // The store's boolean reading: a boolean as is; a number is true when
    // non-zero; a text is true when, after leading blanks, a sign and zeros,
    // it starts with Y, y, T, t or a digit 1-9; anything else is false.
    // Nothing when the key is absent.
    std::optional<bool> boolValue(const std::string& key) const;
    // The stored text; nothing when absent or not a text.
    std::optional<std::string> stringValue(const std::string& key) const;
    // A stored number read as an unsigned 32-bit value (wrapping as the
    // platform's conversion does); nothing when absent or not a number.
    std::optional<std::uint32_t> uint32Value(const std::string& key) const;
    // The stored bytes; nothing when absent or not a data value.
    std::optional<Bytes> dataValue(const std::string& key) const;
    // A list the user wrote into the file by hand; nothing when absent or
    // not a list.
    std::optional<nlohmann::json> listValue(const std::string& key) const;

    // Each setter returns false when the file could not be written; the
    // in-memory value is then unchanged.
    bool setBool(const std::string& key, bool value);
    bool setInteger(const std::string& key, std::int64_t value);
    bool setString(const std::string& key, const std::string& value);
    bool setData(const std::string& key, const Bytes& value);
    bool remove(const std::string& key);

    // The value under `key` as compact JSON text, whatever its kind; nothing
    // when absent. For keeping a copy of a value its reader cannot use.
    std::optional<std::string> storedJson(const std::string& key) const;
    // Writes `content` to a new file next to the settings file, named
    // "<stem>-<date>-<time>-<n><suffix>" with the first free n, mode 0600.
    // Its path, or nothing when it could not be written.
    std::optional<std::filesystem::path> keepAside(const std::string& stem,
                                                   const std::string& suffix,
                                                   std::string_view content) const;

private:
    struct FileStamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        std::int64_t modifiedNs = -1;
        bool operator==(const FileStamp&) const = default;
    };

    std::optional<nlohmann::json> lookup(const std::string& key) const;
    bool store(const std::string& key, std::optional<nlohmann::json> value);
    static FileStamp stampFrom(const struct stat& info);
    // A file that did not parse, still waiting for its second reading.
    struct Unparsed {
        FileStamp stamp;
        std::chrono::steady_clock::time_point since;
    };

    void refreshLocked() const;
    // Reads the file again when the pause after a failed parse is over.
    void reread() const;
    void scheduleRereadLocked(std::chrono::milliseconds after) const;
    bool setAsideLocked() const;
    bool writeLocked(const nlohmann::json& object) const;
    std::optional<FileStamp> stampOf() const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable nlohmann::json values_ = nlohmann::json::object();
    mutable std::optional<FileStamp> loadedStamp_;
    // The loaded stamp is that of an unreadable file still in place.
    mutable bool unreadableInPlace_ = false;
    mutable std::optional<Unparsed> unparsed_;
    mutable bool rereadScheduled_ = false;
    // Lives in the thread that made the store: its timers read again.
    std::unique_ptr<QObject> timerContext_;
};

// Base64 (standard alphabet, padded), as the data values are stored.
std::string encodeBase64(const Bytes& bytes);
std::optional<Bytes> decodeBase64(const std::string& text);

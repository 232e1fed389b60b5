/*
 * Keeps settings as the top-level keys of one JSON object file and serves typed reads and writes
 * of them. Every access takes mutex_ and calls refreshLocked. It compares the file's stamp
 * (device, inode, size, nanosecond mtime) with the loaded one and rereads only on a change. When a
 * file does not parse, the last good values are kept while a Qt single-shot timer waits
 * kRereadPause for a second reading. A file that is not regular, too large, or unparsed twice is
 * renamed aside. Writes go to a locked temporary that is renamed over the target of a link. Binary
 * values are stored as {"data": base64} objects.
 */
#include "core/settings_store.h"

#include "core/log.h"
#include "core/settings_files.h"
#include "core/write_all.h"

#include <QObject>
#include <QTimer>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using nlohmann::json;

// The only member of the object that holds a binary value.
constexpr const char* kDataMember = "data";

// The store writes two levels at most; a file nested deeper than this was not
// written by it, and copying or printing such a tree would exhaust the stack.
constexpr int kMaxDepth = 64;
// Far more than any settings file holds; bigger ones are not read into memory.
constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;

// The file's object, or nothing when it is not one or nests deeper than
// kMaxDepth. The parser itself does not recurse, and the callback stops the
// tree from being built past the limit.
std::optional<json> parseSettingsObject(const std::string& text) {
    // An opening bracket at depth kMaxDepth or more is refused. Returning false discards that
    // value, and tooDeep keeps the partly discarded tree from being taken for the file.
    bool tooDeep = false;
    const json::parser_callback_t boundDepth = [&tooDeep](int depth, json::parse_event_t event,
                                                          json&) {
        const bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && depth >= kMaxDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    };
    // With exceptions off, a syntax error yields a discarded value rather than throwing.
    json parsed = json::parse(text, boundDepth, /*allow_exceptions=*/false);
    if (tooDeep || parsed.is_discarded() || !parsed.is_object()) {
        return std::nullopt;
    }
    return parsed;
}

// Exactly one member, "data", holding a string: the shape setData writes.
bool isDataValue(const json& value) {
    return value.is_object() && value.size() == 1 && value.contains(kDataMember) &&
           value[kDataMember].is_string();
}

// The platform's boolean reading of a text: skip leading blanks, one sign and
// zeros; then Y, y, T, t or a digit 1-9 means true.
bool textBoolValue(const std::string& text) {
    // Examples: " -0003" skips the blank, sign and zeros, reaches '3' and gives true. "+00" runs
    // out of text and gives false. "yes" gives true, "no" false.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\f' || text[i] == '\v')) {
        ++i;
    }
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    while (i < text.size() && text[i] == '0') {
        ++i;
    }
    if (i == text.size()) {
        return false;
    }
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Syncs the folder so the rename itself survives a crash. A folder that cannot be opened is
// skipped.
void fsyncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Local time as year-month-day, a hyphen, then hour-minute-second: 15 characters, well within the
// 32-byte buffer.
std::string timeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&now, &parts);
    std::array<char, 32> text{};
    std::strftime(text.data(), text.size(), "%Y%m%d-%H%M%S", &parts);
    return text.data();
}

}  // namespace

// Sweeps left-over temporaries once, at construction. timerContext_ is the QObject the reread
// timer is bound to; with it gone, a pending timer does not fire.
SettingsStore::SettingsStore(std::filesystem::path file)
    : file_(std::move(file)), timerContext_(std::make_unique<QObject>()) {
    removeStaleTemporaries(file_);
}

SettingsStore::~SettingsStore() = default;

// XDG_CONFIG_HOME counts only when it is an absolute path, and an empty HOME counts as unset. The
// last resort is ".config" under the working directory.
std::filesystem::path SettingsStore::defaultPath() {
    std::filesystem::path base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
        base = config;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home) {
        base = std::filesystem::path(home) / ".config";
    } else {
        base = std::filesystem::current_path() / ".config";
    }
    return base / "quilloai" / "defaults.json";
}

// Nanosecond mtime lets two same-size writes within one second still differ, where the file system
// records it.
SettingsStore::FileStamp SettingsStore::stampFrom(const struct stat& info) {
    return FileStamp{
        info.st_dev, info.st_ino, info.st_size,
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::optional<SettingsStore::FileStamp> SettingsStore::stampOf() const {
    struct stat info {};
    if (::stat(file_.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return stampFrom(info);
}

void SettingsStore::refreshLocked() const {
    const std::optional<FileStamp> stamp = stampOf();
    // An unchanged stamp means nothing to do. When both stamps are absent, this holds only if no
    // values are loaded; otherwise the values are cleared below.
    if (stamp == loadedStamp_ && (stamp || values_.empty())) {
        return;
    }
    // steady_clock keeps changes to the wall clock from shortening or stretching the pause.
    const auto now = std::chrono::steady_clock::now();
    if (unparsed_ && stamp == unparsed_->stamp && now - unparsed_->since < kRereadPause) {
        return;  // the same unparsed file: its second reading is not due yet
    }
    // Drops the loaded values and both failure marks. It is used for each outcome that replaces
    // what was loaded.
    const auto forget = [this] {
        values_ = json::object();
        unreadableInPlace_ = false;
        unparsed_.reset();
    };
    // When stat fails, the file is treated as gone and the store starts from no values.
    if (!stamp) {
        loadedStamp_.reset();
        forget();
        return;
    }
    // stat and open are separate steps; a file removed between them is handled as missing.
    SettingsFileContent content = readRegularFile(file_, kMaxFileSize);
    if (content.kind == SettingsFileContent::Kind::Missing) {
        loadedStamp_.reset();
        forget();
        return;
    }
    if (content.kind == SettingsFileContent::Kind::Read) {
        // A good parse replaces everything. The stamp comes from the fstat of the opened file, not
        // from the stat above.
        if (std::optional<json> parsed = parseSettingsObject(content.text)) {
            forget();
            values_ = std::move(*parsed);
            loadedStamp_ = stampFrom(content.info);
            return;
        }
        // On the first failed parse of this content, or after it changed, the failure is recorded
        // and a second reading is asked for after the pause. A second failure with the same stamp
        // falls through and sets the file aside.
        const FileStamp read = stampFrom(content.info);
        if (!unparsed_ || unparsed_->stamp != read) {
            // Perhaps half written: the settings last read stay until it is read again.
            unparsed_ = Unparsed{read, now};
            scheduleRereadLocked(kRereadPause);
            return;
        }
    }
    // Not a regular file, too large, or unparsed twice without a change.
    forget();
    // The stamp is recorded before the file is set aside. If the rename fails, the file is not
    // judged again on every read; on success, setAsideLocked clears the stamp.
    loadedStamp_ = stamp;
    setAsideLocked();
}

void SettingsStore::scheduleRereadLocked(std::chrono::milliseconds after) const {
    // At most one timer is pending; reread clears the flag.
    if (rereadScheduled_) {
        return;
    }
    rereadScheduled_ = true;
    QObject* context = timerContext_.get();
    const int delayMs = static_cast<int>(after.count());
    // The start is queued to the context's thread, so the single-shot timer is created there and
    // its callback runs there. Both steps need that thread's event loop.
    QMetaObject::invokeMethod(
        context,
        [this, context, delayMs] {
            QTimer::singleShot(delayMs, Qt::PreciseTimer, context, [this] { reread(); });
        },
        Qt::QueuedConnection);
}

// Runs from the timer. Unlike the *Locked methods, which expect the mutex already held, it takes
// the mutex itself.
void SettingsStore::reread() const {
    std::lock_guard lock(mutex_);
    rereadScheduled_ = false;
    // A read in the meantime already settled the file: it parsed, was set aside, or is gone.
    if (!unparsed_) {
        return;
    }
    // since is reset each time the unparsed file changes, so the due time moves with it.
    const auto due = unparsed_->since + kRereadPause;
    const auto now = std::chrono::steady_clock::now();
    if (now < due) {
        // The file changed since the timer was set: its own pause is not over.
        scheduleRereadLocked(std::chrono::ceil<std::chrono::milliseconds>(due - now));
        return;
    }
    refreshLocked();
}

bool SettingsStore::setAsideLocked() const {
    // Never overwrite what the user may want back: keep the unreadable file aside.
    const std::optional<std::filesystem::path> aside =
        renameAsideUniquely(file_, ".corrupt-" + timeStamp());
    if (!aside) {
        // The file stays, and its stamp stays loaded: the same file is judged once.
        unreadableInPlace_ = true;
        // With unreadableInPlace_ set, store() tries the move again before any write.
        logError("Файл настроек не читается и не может быть отложен: " + file_.string());
        return false;
    }
    unreadableInPlace_ = false;
    // With the file moved away, the next refresh finds no stamp and keeps the values empty.
    loadedStamp_.reset();
    logWarning("Файл настроек не читается, отложен как " + aside->string());
    return true;
}

bool SettingsStore::writeLocked(const json& object) const {
    std::error_code error;
    // Errors here are ignored; a folder that is still missing shows up as a failure to create the
    // temporary.
    std::filesystem::create_directories(file_.parent_path(), error);
    // A linked settings file stays a link: the write replaces its target.
    const std::filesystem::path target = writeTargetOf(file_);
    // The temporary sits beside the target, so the rename stays within one file system and
    // replaces the target in one step.
    const std::optional<TemporaryFile> temporary = createLockedTemporary(target);
    if (!temporary) {
        logError("Не удалось записать файл настроек: " + file_.string());
        return false;
    }
    // Indent of 2, without forcing ASCII. Invalid UTF-8 in strings is replaced rather than thrown
    // on, so the dump cannot fail here.
    const std::string text = object.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    const bool written = writeAll(temporary->fd, text) && ::fsync(temporary->fd) == 0;
    // The rename happens only after the data is synced, so a crash leaves either the old file or
    // the complete new one. close releases the lock only after the rename.
    const bool renamed = written && ::rename(temporary->path.c_str(), target.c_str()) == 0;
    ::close(temporary->fd);
    if (!renamed) {
        ::unlink(temporary->path.c_str());
        logError("Не удалось записать файл настроек: " + file_.string());
        return false;
    }
    fsyncFolder(target.parent_path());
    return true;
}

// Writes `content` to a new file "<stem>-<time stamp>-<n><suffix>" beside the settings file, never
// over an existing file.
std::optional<std::filesystem::path> SettingsStore::keepAside(const std::string& stem,
                                                              const std::string& suffix,
                                                              std::string_view content) const {
    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    return createAsideUniquely(file_.parent_path(), stem + "-" + timeStamp(), suffix, content);
}

// Dumps the stored value compactly, whatever its JSON type.
std::optional<std::string> SettingsStore::storedJson(const std::string& key) const {
    const std::optional<json> value = lookup(key);
    if (!value) {
        return std::nullopt;
    }
    return value->dump(-1, ' ', false, json::error_handler_t::replace);
}

// Returns a copy, so callers use it after the mutex is released.
std::optional<json> SettingsStore::lookup(const std::string& key) const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    const auto found = values_.find(key);
    if (found == values_.end()) {
        return std::nullopt;
    }
    return *found;
}

// Removing an absent key writes nothing and still succeeds. After a successful write, the values
// and stamp match the written file, so the next read does not parse it again.
bool SettingsStore::store(const std::string& key, std::optional<json> value) {
    std::lock_guard lock(mutex_);
    refreshLocked();
    // A file that may be half written by another program is not written over.
    if (unparsed_) {
        logError("Файл настроек сейчас не читается, настройка не сохранена: " + file_.string());
        return false;
    }
    // An unreadable file that could not be set aside is not written over.
    if (unreadableInPlace_ && !setAsideLocked()) {
        logError("Не удалось записать файл настроек: " + file_.string());
        return false;
    }
    // The new object starts from the values as last read, so every other key is written back
    // unchanged.
    json next = values_;
    if (value) {
        next[key] = std::move(*value);
    } else if (next.erase(key) == 0) {
        return true;
    }
    if (!writeLocked(next)) {
        return false;
    }
    values_ = std::move(next);
    loadedStamp_ = stampOf();
    return true;
}

bool SettingsStore::contains(const std::string& key) const {
    return lookup(key).has_value();
}

// A number counts as true when non-zero, and a text follows textBoolValue. Null, arrays and
// objects read as false, not as absent.
std::optional<bool> SettingsStore::boolValue(const std::string& key) const {
    const std::optional<json> value = lookup(key);
    if (!value) {
        return std::nullopt;
    }
    if (value->is_boolean()) {
        return value->get<bool>();
    }
    if (value->is_number_integer()) {
        return value->get<std::int64_t>() != 0;
    }
    if (value->is_number()) {
        return value->get<double>() != 0.0;
    }
    if (value->is_string()) {
        return textBoolValue(value->get<std::string>());
    }
    return false;
}

std::optional<std::string> SettingsStore::stringValue(const std::string& key) const {
    const std::optional<json> value = lookup(key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::optional<json> SettingsStore::listValue(const std::string& key) const {
    std::optional<json> value = lookup(key);
    if (!value || !value->is_array()) {
        return std::nullopt;
    }
    return value;
}

// Conversions wrap modulo 2^32: -1 reads as 4294967295, and 4294967296 as 0. A floating value is
// truncated toward zero first, so 49.9 reads as 49. NaN, infinities and magnitudes of 9.2e18 or
// more (beyond int64) read as absent.
std::optional<std::uint32_t> SettingsStore::uint32Value(const std::string& key) const {
    const std::optional<json> value = lookup(key);
    if (!value || !value->is_number()) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        return static_cast<std::uint32_t>(value->get<std::uint64_t>());
    }
    if (value->is_number_integer()) {
        return static_cast<std::uint32_t>(value->get<std::int64_t>());
    }
    const double number = std::trunc(value->get<double>());
    if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(number));
}

// Base64 that does not decode reads as absent, like any other shape.
std::optional<Bytes> SettingsStore::dataValue(const std::string& key) const {
    const std::optional<json> value = lookup(key);
    if (!value || !isDataValue(*value)) {
        return std::nullopt;
    }
    return decodeBase64((*value)[kDataMember].get<std::string>());
}

bool SettingsStore::setBool(const std::string& key, bool value) {
    return store(key, json(value));
}

bool SettingsStore::setInteger(const std::string& key, std::int64_t value) {
    return store(key, json(value));
}

bool SettingsStore::setString(const std::string& key, const std::string& value) {
    return store(key, json(value));
}

// Wrapping the text in {"data": ...} lets dataValue tell a binary value from an ordinary text.
bool SettingsStore::setData(const std::string& key, const Bytes& value) {
    return store(key, json{{kDataMember, encodeBase64(value)}});
}

bool SettingsStore::remove(const std::string& key) {
    return store(key, std::nullopt);
}

namespace {
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Standard base64 with "=" padding. Example: the single byte 0x4D gives indexes 19 and 16, so
// "TQ==".
std::string encodeBase64(const Bytes& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Handles whole groups of three. Writing i + 2 < size avoids unsigned underflow when there are
    // fewer than three bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // One or two bytes left over give two or three characters, padded to four.
    if (i + 1 == bytes.size()) {
        const std::uint32_t n = bytes[i] << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Input must be a multiple of 4 long. Bits are gathered six at a time, and a byte is emitted
// whenever eight are available. "TQ==" gives 19 and 16, twelve bits, so one byte 0x4D; the four
// bits left over are dropped.
std::optional<Bytes> decodeBase64(const std::string& text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    size_t padding = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            // "=" is accepted only in the last two positions, so "=AAA" fails here, and no letter
            // may follow it.
            if (i + 2 < text.size()) {
                return std::nullopt;
            }
            ++padding;
            continue;
        }
        if (padding > 0) {
            return std::nullopt;
        }
        const size_t index = kAlphabet.find(c);
        if (index == std::string_view::npos) {
            return std::nullopt;
        }
        // Old bits shift off the top of the unsigned buffer. Only the low bits read below matter,
        // since bits never exceeds 12 after the add.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

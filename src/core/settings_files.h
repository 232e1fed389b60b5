#pragma once

#include <sys/stat.h>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The file-system steps of the settings store. A user's settings folder may
// hold anything in place of the settings file (a pipe, a link to a device, a
// huge file), so each step checks what it opened before it trusts it.

// What reading a settings file found.
struct SettingsFileContent {
    enum class Kind {
        Missing,     // nothing under that name
        Unreadable,  // not a regular file, larger than allowed, or refused
        Read,
    };
    Kind kind = Kind::Missing;
    std::string text;     // the whole file when read
    struct stat info {};  // of the opened file when read
};

// Reads `file` (following links) only when it opens as a regular file of at
// most `maxSize` bytes. Opening never waits: a pipe is refused, not read.
SettingsFileContent readRegularFile(const std::filesystem::path& file, std::size_t maxSize);

// Renames `file` (a link itself, not its target) to "<file><suffix>", or to
// "<file><suffix>-2", "-3"… when taken: never over an existing file. The new
// path, or nothing when it could not be renamed.
std::optional<std::filesystem::path> renameAsideUniquely(const std::filesystem::path& file,
                                                         const std::string& suffix);

// Creates "<folder>/<stem>-<n><suffix>" for the first free n from 1, mode
// 0600, holding `content`. Its path, or nothing when it could not be written.
std::optional<std::filesystem::path> createAsideUniquely(const std::filesystem::path& folder,
                                                         const std::string& stem,
                                                         const std::string& suffix,
                                                         std::string_view content);

// The file a write of `file` replaces: the final target when `file` is a
// symbolic link that resolves, else `file` itself.
std::filesystem::path writeTargetOf(const std::filesystem::path& file);

// The part of a temporary's name after the target's: "<target>.quilloai-tmp-"
// and six letters or digits. No user names a file so, which is what lets the
// start-up clean-up remove it.
inline constexpr std::string_view kTemporaryInfix = ".quilloai-tmp-";

// A temporary file "<target>.quilloai-tmp-XXXXXX" (mode 0600) opened for
// writing, locked while it is open so the start-up clean-up knows a writer
// still holds it.
struct TemporaryFile {
    int fd = -1;
    std::string path;
};
std::optional<TemporaryFile> createLockedTemporary(const std::filesystem::path& target);

// How long a temporary stays untouched before the clean-up takes it for
// left over: a writer on another machine sharing the folder holds no lock
// this one sees, but it does not pause this long between its writes.
inline constexpr int kStaleTemporarySeconds = 60;

// Removes what interrupted writes of `file` left in its folder: regular files
// of this user named "<file name>.quilloai-tmp-XXXXXX" that no writer holds
// and nothing changed for kStaleTemporarySeconds. Every other name is the
// user's, "defaults.json.backup" or "defaults.json.bak001" too.
void removeStaleTemporaries(const std::filesystem::path& file);

/*
 * Provides the POSIX file steps of the settings store. readRegularFile takes in a file only when
 * it is a regular file within a size limit. renameAsideUniquely and createAsideUniquely pick free
 * numbered names and never write over an existing file. writeTargetOf says where a write lands.
 * createLockedTemporary and removeStaleTemporaries share one rule: a writer holds an exclusive
 * flock on its temporary until it closes it. The sweep removes only temporaries it can lock at
 * once and that have been unchanged for kStaleTemporarySeconds.
 */
#include "core/settings_files.h"

#include "core/write_all.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// How many numbered names are tried before giving up on a unique one.
constexpr int kMaxUniqueAttempts = 1000;

// The six characters mkostemp puts in place of "XXXXXX".
bool isTemporarySuffix(std::string_view text) {
    // Checks only the shape mkostemp produces: exactly six ASCII letters or digits.
    if (text.size() != 6) {
        return false;
    }
    for (const char c : text) {
        const bool alphanumeric =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric) {
            return false;
        }
    }
    return true;
}

// Renames without replacing: renameat2 where the file system has it, else a
// hard link (which also refuses an existing name) and an unlink.
int renameNoReplace(const char* from, const char* to) {
    // With RENAME_NOREPLACE the call fails with EEXIST when `to` exists; renameAsideUniquely
    // relies on this to try the next name.
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // EINVAL or ENOSYS means the kernel or file system lacks the flag. Any other error, EEXIST
    // included, reaches the caller through errno.
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
    // link also refuses a taken name with EEXIST, so the fallback keeps the rule of never
    // replacing a file.
    if (::link(from, to) != 0) {
        return -1;
    }
    ::unlink(from);
    return 0;
}

}  // namespace

SettingsFileContent readRegularFile(const std::filesystem::path& file, std::size_t maxSize) {
    SettingsFileContent content;
    // With O_NONBLOCK, opening a FIFO that has no writer returns at once. The S_ISREG check below
    // then rejects it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        content.kind = errno == ENOENT ? SettingsFileContent::Kind::Missing
                                       : SettingsFileContent::Kind::Unreadable;
        return content;
    }
    // From here on, every early return reports Unreadable: the name exists, but its content is not
    // taken.
    content.kind = SettingsFileContent::Kind::Unreadable;
    if (::fstat(fd, &content.info) != 0 || !S_ISREG(content.info.st_mode) ||
        static_cast<std::uintmax_t>(content.info.st_size) > maxSize) {
        ::close(fd);
        return content;
    }
    // The file may grow while it is read: never take more than the limit.
    std::string text(static_cast<std::size_t>(content.info.st_size) + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == text.size()) {
            if (text.size() > maxSize) {
                break;
            }
            text.resize(std::min(maxSize + 1, text.size() * 2 + 4096));
        }
        const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
        // An interrupted read is retried. Any other read error closes the file and reports
        // Unreadable.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            ::close(fd);
            return content;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    // More than maxSize bytes means the file grew past the limit while it was being read.
    if (filled > maxSize) {
        return content;
    }
    text.resize(filled);
    content.text = std::move(text);
    // info is the fstat taken before the read, so a stamp built from it describes the file as it
    // was when opened.
    content.kind = SettingsFileContent::Kind::Read;
    return content;
}

std::optional<std::filesystem::path> renameAsideUniquely(const std::filesystem::path& file,
                                                         const std::string& suffix) {
    for (int n = 1; n <= kMaxUniqueAttempts; ++n) {
        std::filesystem::path aside = file;
        aside += n == 1 ? suffix : suffix + "-" + std::to_string(n);
        if (renameNoReplace(file.c_str(), aside.c_str()) == 0) {
            return aside;
        }
        if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> createAsideUniquely(const std::filesystem::path& folder,
                                                         const std::string& stem,
                                                         const std::string& suffix,
                                                         std::string_view content) {
    for (int n = 1; n <= kMaxUniqueAttempts; ++n) {
        // Numbering starts at 1 here, unlike renameAsideUniquely. O_EXCL makes creation fail on
        // any existing name, symbolic links included.
        const std::filesystem::path aside = folder / (stem + "-" + std::to_string(n) + suffix);
        const int fd =
            ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            continue;
        }
        if (fd < 0) {
            return std::nullopt;
        }
        // fchmod sets exactly 0600, whatever the umask removed at creation. The fsync puts the
        // content on disk before the path is returned, and a failed step removes the partial file.
        const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
        ::close(fd);
        if (!written) {
            ::unlink(aside.c_str());
            return std::nullopt;
        }
        return aside;
    }
    return std::nullopt;
}

std::filesystem::path writeTargetOf(const std::filesystem::path& file) {
    std::error_code error;
    // symlink_status looks at the link itself. An error counts as "not a link", and the path is
    // used as given.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(file, error))) {
        return file;
    }
    // canonical resolves the whole chain of links. A dangling link or any other error falls back
    // to `file`, and the write then replaces the link itself.
    std::filesystem::path target = std::filesystem::canonical(file, error);
    return error ? file : target;
}

std::optional<TemporaryFile> createLockedTemporary(const std::filesystem::path& target) {
    // mkostemp overwrites the trailing "XXXXXX" inside path's own buffer and creates the file
    // exclusively with mode 0600.
    TemporaryFile temporary{-1, target.string() + std::string(kTemporaryInfix) + "XXXXXX"};
    temporary.fd = ::mkostemp(temporary.path.data(), O_CLOEXEC);
    if (temporary.fd < 0) {
        return std::nullopt;
    }
    // The lock is taken before the temporary is handed out, so a sweep in another process never
    // finds it unlocked while its writer lives. If locking fails, the file is removed.
    if (::flock(temporary.fd, LOCK_EX) != 0) {
        ::close(temporary.fd);
        ::unlink(temporary.path.c_str());
        return std::nullopt;
    }
    return temporary;
}

void removeStaleTemporaries(const std::filesystem::path& file) {
    const std::string prefix = file.filename().string() + std::string(kTemporaryInfix);
    // A temporary whose mtime is earlier than now minus 60 seconds is old enough for the sweep.
    const std::time_t staleBefore = std::time(nullptr) - kStaleTemporarySeconds;
    std::error_code error;
    std::filesystem::directory_iterator entries(file.parent_path(), error);
    // An error opening or advancing the folder ends the sweep quietly; a missing folder removes
    // nothing.
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::filesystem::path candidate = entries->path();
        const std::string name = candidate.filename().string();
        // A name must have the exact length and prefix and a six-character mkostemp suffix;
        // anything else is left alone.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0 ||
            !isTemporarySuffix(std::string_view(name).substr(prefix.size()))) {
            continue;
        }
        // O_NOFOLLOW skips a symbolic link under such a name, and O_NONBLOCK keeps a FIFO from
        // blocking the open.
        const int fd = ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // The checks stop at the first failure. The file must be regular, owned by this effective
        // user, older than the pause, and lockable at once (so no writer holds it). Its name must
        // still refer to the opened inode, so a file that took the name in the meantime is not
        // removed.
        struct stat opened {};
        struct stat named {};
        // A writer holds its temporary locked until it is renamed into place.
        const bool stale = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                           opened.st_uid == ::geteuid() && opened.st_mtime < staleBefore &&
                           ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                           ::lstat(candidate.c_str(), &named) == 0 &&
                           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
        // The unlink happens while the lock is held; close releases the lock.
        if (stale) {
            ::unlink(candidate.c_str());
        }
        ::close(fd);
    }
}

/*
 * Decides whether this process is the running instance by holding an exclusive flock on a
 * per-session lock file, and prepares the folder that file lives in. defaultPath and runtimeFolder
 * find that folder the same way, so a folder checked by runtimeFolder is the one acquire opens its
 * file in. An InstanceLock owns at most one descriptor: moves hand it on, and closing it on
 * destruction releases the lock.
 */
#include "core/single_instance.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Empty when `folder` is this user's own and closed to everyone else;
// otherwise why not.
std::string privateFolderProblem(const std::filesystem::path& folder) {
    // lstat, unlike stat, reports a symbolic link as itself rather than as the folder it points
    // to, so the link check below can see it.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        return "папка " + folder.string() + " недоступна";
    }
    if (S_ISLNK(info.st_mode)) {
        return "папка " + folder.string() + " — символическая ссылка";
    }
    if (!S_ISDIR(info.st_mode)) {
        return folder.string() + " — не папка";
    }
    if (info.st_uid != ::getuid()) {
        return "папка " + folder.string() + " принадлежит другому пользователю";
    }
    // 077 keeps only the group and other permission bits: mode 0700 gives 0 and passes, while 0755
    // gives 055 and is refused.
    if ((info.st_mode & 077) != 0) {
        return "папка " + folder.string() + " открыта другим пользователям";
    }
    return {};
}

}  // namespace

std::filesystem::path InstanceLock::defaultPath() {
    const std::string name = std::string(QUILLOAI_APP_ID) + ".lock";
    // An empty value counts as unset.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
        return std::filesystem::path(runtime) / name;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path base = (tmp != nullptr && *tmp) ? tmp : "/tmp";
    // With TMPDIR unset and uid 1000 this is /tmp/runtime-1000/<app id>.lock.
    return base / ("runtime-" + std::to_string(::getuid())) / name;
}

std::optional<std::filesystem::path> InstanceLock::runtimeFolder(std::string* error) {
    const std::filesystem::path folder = defaultPath().parent_path();
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
        // No checks here: the folder is taken as it is.
        return folder;  // the session's own, made by the login manager
    }
    // An existing folder is not an error here; whoever made it, the ownership and mode checks
    // below decide whether it is used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error != nullptr) {
            *error = "не удалось создать папку " + folder.string();
        }
        return std::nullopt;
    }
    if (std::string problem = privateFolderProblem(folder); !problem.empty()) {
        if (error != nullptr) {
            *error = std::move(problem);
        }
        return std::nullopt;
    }
    return folder;
}

std::optional<InstanceLock> InstanceLock::acquire(const std::filesystem::path& path) {
    if (path.has_parent_path() && !std::filesystem::exists(path.parent_path())) {
        ::mkdir(path.parent_path().c_str(), 0700);
    }
    // O_NOFOLLOW makes open fail when the file itself is a symbolic link, and O_CLOEXEC keeps the
    // descriptor out of programs this process starts.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // Without a lock file there is no way to tell; running beats refusing.
        return InstanceLock(-1);
    }
    // LOCK_NB makes flock fail at once, rather than wait, while another process holds the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        // Only a lock held elsewhere means another instance; any other failure starts this one
        // without a lock, as a failed open does.
        if (error == EWOULDBLOCK) {
            return std::nullopt;
        }
        return InstanceLock(-1);
    }
    return InstanceLock(fd);
}

// The source is left at -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        // The lock held before is released by closing its descriptor before the new one is taken
        // over.
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

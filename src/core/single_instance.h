#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Holds an exclusive lock that marks this process as the running instance.
// The kernel drops the lock when the process ends, however it ends, so a
// crashed instance never blocks the next start.
class InstanceLock {
public:
    // Locks `path`, creating it (and its folder) when needed. Returns nothing
    // when another process holds the lock.
    static std::optional<InstanceLock> acquire(const std::filesystem::path& path);

    // The lock file of this user's session: in $XDG_RUNTIME_DIR, or in a
    // private per-user folder below the temporary directory when it is unset.
    static std::filesystem::path defaultPath();

    // The folder of defaultPath(), made ready: with $XDG_RUNTIME_DIR unset it
    // is created when missing and must be this user's own (a directory, not
    // a link, owned by this user, closed to everyone else), since another
    // local user could have made it first. Nothing, with the reason in
    // `error`, when it is not.
    static std::optional<std::filesystem::path> runtimeFolder(std::string* error);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

#pragma once

#include <cerrno>
#include <string_view>

#include <unistd.h>

// Writes all of `data` to `fd`: a short write (a full pipe) goes on with the
// rest, an interrupted one is retried. False when the descriptor refused.
inline bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

#pragma once

#include <QObject>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace platform::wayland {

// The data of the clipboard travels through pipes between the clients. These
// move it from the event loop with non-blocking descriptors and socket
// notifiers, so a slow or stuck peer never stops the main thread. Every
// descriptor handed over is owned here and closed when its transfer ends or
// this object goes away.
class FdTransfers {
public:
    FdTransfers();
    ~FdTransfers();
    FdTransfers(const FdTransfers&) = delete;
    FdTransfers& operator=(const FdTransfers&) = delete;

    // Writes all of `data` to `fd`, then closes it. A reader that goes away
    // early ends the transfer (no SIGPIPE: it is ignored by the desktop).
    void write(int fd, std::string data);
    // Reads `fd` to its end, then `done(text)`; nothing when it held more
    // than `limit` bytes, failed, or did not end within `timeoutMs`. Always
    // answers from the event loop.
    void read(int fd, std::size_t limit, int timeoutMs,
              std::function<void(std::optional<std::string>)> done);

    std::size_t running() const { return transfers_.size(); }

private:
    struct Transfer;
    void finish(std::uint64_t id);

    std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
    std::uint64_t nextId_ = 1;
    QObject context_;  // declared last: gone first, with the answers not yet run
};

}  // namespace platform::wayland

/*
 * Moves bytes between this program and another client's pipe without blocking the event loop. Each
 * write or read makes a Transfer under a fresh id in transfers_, sets its descriptor non-blocking
 * and drives it with a lambda, pump, run by a QSocketNotifier connected through context_. A write
 * pumps at once and waits on its notifier only after the pipe fills; a read waits on its notifier
 * and also on a single-shot timer. Each ending is posted through context_ to finish(), which
 * erases the Transfer and so closes its descriptor.
 */
#include "platform/wayland/fd_transfer.h"

#include "platform/wayland/wayland_connection.h"

#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace platform::wayland {

struct FdTransfers::Transfer {
    int fd = -1;
    std::string data;         // to write, or read so far
    std::size_t written = 0;  // of `data`, when writing
    std::size_t limit = 0;
    std::function<void(std::optional<std::string>)> done;  // when reading
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> bound;
    ~Transfer() {
        // The notifier goes before the descriptor closes, so it never watches a closed or reused
        // descriptor number.
        notifier.reset();
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

FdTransfers::FdTransfers() = default;
FdTransfers::~FdTransfers() = default;

void FdTransfers::write(int fd, std::string data) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::uint64_t id = nextId_++;
    auto transfer = std::make_unique<Transfer>();
    transfer->fd = fd;
    transfer->data = std::move(data);
    Transfer* t = transfer.get();
    // Writes until all of data is out, the pipe is full or the write fails. On EAGAIN it enables
    // the notifier and returns, to run again when the pipe can take more; any other way out of the
    // loop ends the transfer.
    const auto pump = [this, id, t] {
        while (t->written < t->data.size()) {
            const ssize_t n =
                ::write(t->fd, t->data.data() + t->written, t->data.size() - t->written);
            if (n > 0) {
                t->written += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                t->notifier->setEnabled(true);
                return;
            } else {
                // Reached on a zero-byte write or on an error other than EINTR and EAGAIN.
                break;  // the reader went away
            }
        }
        t->notifier->setEnabled(false);
        // Run later rather than here, so the Transfer, whose notifier may be the one calling pump,
        // is not destroyed during that call.
        postTo(&context_, [this, id] { finish(id); });
    };
    transfer->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    // Enabled only after a write hits EAGAIN.
    transfer->notifier->setEnabled(false);
    QObject::connect(transfer->notifier.get(), &QSocketNotifier::activated, &context_, pump);
    transfers_.emplace(id, std::move(transfer));
    // With empty data the loop is skipped and the transfer ends at once, closing fd.
    pump();
}

void FdTransfers::read(int fd, std::size_t limit, int timeoutMs,
                       std::function<void(std::optional<std::string>)> done) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::uint64_t id = nextId_++;
    auto transfer = std::make_unique<Transfer>();
    transfer->fd = fd;
    transfer->limit = limit;
    transfer->done = std::move(done);
    Transfer* t = transfer.get();
    // Answers once: done is moved into the posted call and cleared, so a notifier or timer firing
    // afterwards finds t->done empty and does nothing.
    const auto answer = [this, id, t](std::optional<std::string> text) {
        t->notifier->setEnabled(false);
        t->bound->stop();
        postTo(&context_, [done = std::move(t->done), text = std::move(text)] { done(text); });
        t->done = nullptr;
        postTo(&context_, [this, id] { finish(id); });
    };
    const auto pump = [t, answer] {
        if (!t->done) {
            return;
        }
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(t->fd, buffer, sizeof buffer);
            if (n > 0) {
                // A total equal to limit still passes; one byte over fails the read, e.g. limit 10
                // with 8 bytes held and 3 more read.
                if (t->data.size() + static_cast<std::size_t>(n) > t->limit) {
                    answer(std::nullopt);
                    return;
                }
                t->data.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                answer(std::move(t->data));
                return;
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EAGAIN) {
                return;  // more later
            } else {
                answer(std::nullopt);
                return;
            }
        }
    };
    transfer->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(transfer->notifier.get(), &QSocketNotifier::activated, &context_, pump);
    transfer->bound = std::make_unique<QTimer>();
    transfer->bound->setSingleShot(true);
    QObject::connect(transfer->bound.get(), &QTimer::timeout, &context_, [t, answer] {
        if (t->done) {
            answer(std::nullopt);
        }
    });
    // A negative timeout becomes 0, so the read fails at the timer's first chance unless its data
    // and end are read before.
    transfer->bound->start(std::max(timeoutMs, 0));
    transfers_.emplace(id, std::move(transfer));
}

void FdTransfers::finish(std::uint64_t id) {
    transfers_.erase(id);
}

}  // namespace platform::wayland

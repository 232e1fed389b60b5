#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

struct wl_buffer;
struct wl_shm;
struct wl_shm_pool;

namespace platform::wayland {

// Two frames of one size in shared memory, for a surface of our own: a
// frame is drawn into a buffer the compositor does not hold, attached and
// committed; the compositor gives it back with release. Main thread.
class ShmBuffers {
public:
    struct Buffer {
        wl_buffer* buffer = nullptr;
        std::uint32_t* pixels = nullptr;  // width × height ARGB8888, rows top first
        bool held = false;                // attached and not yet released by the compositor
    };

    // Nothing when the memory cannot be made. `released` runs whenever the
    // compositor gives a buffer back.
    static std::unique_ptr<ShmBuffers> create(wl_shm* shm, int width, int height,
                                              std::function<void()> released);
    ~ShmBuffers();
    ShmBuffers(const ShmBuffers&) = delete;
    ShmBuffers& operator=(const ShmBuffers&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    // A buffer the compositor does not hold, marked held from now on; null
    // when it holds both (the frame waits for the next release).
    Buffer* take();
    // The surface that held them is gone: none is held any more.
    void releaseAll();

private:
    ShmBuffers(int width, int height, std::function<void()> released)
        : width_(width), height_(height), released_(std::move(released)) {}
    static void onRelease(void* data, wl_buffer* buffer);

    int width_;
    int height_;
    std::function<void()> released_;
    wl_shm_pool* pool_ = nullptr;
    void* data_ = nullptr;
    std::size_t size_ = 0;
    std::array<Buffer, 2> buffers_{};
};

}  // namespace platform::wayland

#include "platform/wayland/shm_buffers.h"

#include <wayland-client.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace platform::wayland {

std::unique_ptr<ShmBuffers> ShmBuffers::create(wl_shm* shm, int width, int height,
                                               std::function<void()> released) {
    if (!shm || width <= 0 || height <= 0) {
        return nullptr;
    }
    std::unique_ptr<ShmBuffers> made(new ShmBuffers(width, height, std::move(released)));
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    const std::size_t bufferSize = stride * static_cast<std::size_t>(height);
    const std::size_t size = bufferSize * made->buffers_.size();
    const int fd = ::memfd_create("quilloai-surface", MFD_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        return nullptr;
    }
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    made->pool_ = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(size));
    ::close(fd);  // the compositor has its own copy of the descriptor
    made->data_ = data;
    made->size_ = size;
    static const wl_buffer_listener listener = {.release = &ShmBuffers::onRelease};
    for (std::size_t i = 0; i < made->buffers_.size(); ++i) {
        Buffer& buffer = made->buffers_[i];
        buffer.buffer = wl_shm_pool_create_buffer(
            made->pool_, static_cast<std::int32_t>(i * bufferSize), width, height,
            static_cast<std::int32_t>(stride), WL_SHM_FORMAT_ARGB8888);
        buffer.pixels = reinterpret_cast<std::uint32_t*>(static_cast<char*>(data) + i * bufferSize);
        wl_buffer_add_listener(buffer.buffer, &listener, made.get());
    }
    return made;
}

ShmBuffers::~ShmBuffers() {
    for (Buffer& buffer : buffers_) {
        if (buffer.buffer) {
            wl_buffer_destroy(buffer.buffer);
        }
    }
    if (pool_) {
        wl_shm_pool_destroy(pool_);
    }
    if (data_) {
        ::munmap(data_, size_);
    }
}

ShmBuffers::Buffer* ShmBuffers::take() {
    const auto free = std::find_if(buffers_.begin(), buffers_.end(),
                                   [](const Buffer& buffer) { return !buffer.held; });
    if (free == buffers_.end()) {
        return nullptr;
    }
    free->held = true;
    return &*free;
}

void ShmBuffers::releaseAll() {
    for (Buffer& buffer : buffers_) {
        buffer.held = false;
    }
}

void ShmBuffers::onRelease(void* data, wl_buffer* released) {
    auto* self = static_cast<ShmBuffers*>(data);
    for (Buffer& buffer : self->buffers_) {
        if (buffer.buffer == released) {
            buffer.held = false;
        }
    }
    if (self->released_) {
        self->released_();
    }
}

}  // namespace platform::wayland

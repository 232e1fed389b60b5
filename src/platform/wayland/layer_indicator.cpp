#include "platform/wayland/layer_indicator.h"

#include "platform/wayland/wayland_connection.h"

#include "wlr-layer-shell-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace platform::wayland {

std::unique_ptr<LayerIndicator> LayerIndicator::create(WaylandConnection& connection) {
    if (!connection.layerShell() || !connection.compositor() || !connection.shm()) {
        return nullptr;
    }
    return std::unique_ptr<LayerIndicator>(new LayerIndicator(connection));
}

LayerIndicator::~LayerIndicator() {
    destroySurface();
    destroyBuffers();
    connection_.flush();
}

void LayerIndicator::showFrame(int width, int height, const std::uint32_t* pixels) {
    if (width <= 0 || height <= 0 || !pixels) {
        return;
    }
    if (closed_) {
        destroySurface();
    }
    if (width != width_ || height != height_) {
        // A new size: new buffers, and the layer surface told its size anew.
        destroySurface();
        destroyBuffers();
        width_ = width;
        height_ = height;
    }
    pending_.assign(pixels, pixels + static_cast<std::size_t>(width) * height);
    hasPending_ = true;
    if (!surface_) {
        createSurface();
        return;  // drawn once the compositor has configured it
    }
    drawPending();
}

void LayerIndicator::hide() {
    hasPending_ = false;
    destroySurface();
    connection_.flush();
}

void LayerIndicator::createSurface() {
    static const zwlr_layer_surface_v1_listener listener = {
        .configure = &LayerIndicator::onConfigure,
        .closed = &LayerIndicator::onClosed,
    };
    surface_ = wl_compositor_create_surface(connection_.compositor());
    // Clicks go to the window underneath.
    wl_region* nothing = wl_compositor_create_region(connection_.compositor());
    wl_surface_set_input_region(surface_, nothing);
    wl_region_destroy(nothing);
    // A null output: the compositor's choice, the output in use.
    layer_ = zwlr_layer_shell_v1_get_layer_surface(connection_.layerShell(), surface_, nullptr,
                                                   ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY,
                                                   "quilloai-indicator");
    zwlr_layer_surface_v1_add_listener(layer_, &listener, this);
    zwlr_layer_surface_v1_set_size(layer_, static_cast<std::uint32_t>(width_),
                                   static_cast<std::uint32_t>(height_));
    zwlr_layer_surface_v1_set_anchor(layer_, 0);  // none: the centre
    zwlr_layer_surface_v1_set_exclusive_zone(layer_, 0);
    zwlr_layer_surface_v1_set_keyboard_interactivity(layer_, 0);
    // The first commit carries no buffer; the compositor answers with configure.
    wl_surface_commit(surface_);
    connection_.flush();
}

void LayerIndicator::destroySurface() {
    if (layer_) {
        zwlr_layer_surface_v1_destroy(layer_);
        layer_ = nullptr;
    }
    if (surface_) {
        wl_surface_destroy(surface_);
        surface_ = nullptr;
    }
    // A destroyed surface holds no buffer any more.
    for (Buffer& buffer : buffers_) {
        buffer.held = false;
    }
    configured_ = false;
    mapped_ = false;
    closed_ = false;
}

bool LayerIndicator::createBuffers() {
    const std::size_t stride = static_cast<std::size_t>(width_) * 4;
    const std::size_t bufferSize = stride * static_cast<std::size_t>(height_);
    const std::size_t size = bufferSize * buffers_.size();
    const int fd = ::memfd_create("quilloai-indicator", MFD_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        return false;
    }
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    pool_ = wl_shm_create_pool(connection_.shm(), fd, static_cast<std::int32_t>(size));
    ::close(fd);  // the compositor has its own copy of the descriptor
    poolData_ = data;
    poolSize_ = size;
    static const wl_buffer_listener listener = {.release = &LayerIndicator::onRelease};
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
        Buffer& buffer = buffers_[i];
        buffer.buffer = wl_shm_pool_create_buffer(
            pool_, static_cast<std::int32_t>(i * bufferSize), width_, height_,
            static_cast<std::int32_t>(stride), WL_SHM_FORMAT_ARGB8888);
        buffer.pixels = reinterpret_cast<std::uint32_t*>(static_cast<char*>(data) + i * bufferSize);
        buffer.held = false;
        wl_buffer_add_listener(buffer.buffer, &listener, this);
    }
    return true;
}

void LayerIndicator::destroyBuffers() {
    for (Buffer& buffer : buffers_) {
        if (buffer.buffer) {
            wl_buffer_destroy(buffer.buffer);
        }
        buffer = Buffer{};
    }
    if (pool_) {
        wl_shm_pool_destroy(pool_);
        pool_ = nullptr;
    }
    if (poolData_) {
        ::munmap(poolData_, poolSize_);
        poolData_ = nullptr;
        poolSize_ = 0;
    }
}

void LayerIndicator::drawPending() {
    if (!hasPending_ || !configured_ || closed_) {
        return;
    }
    if (!pool_ && !createBuffers()) {
        return;
    }
    const auto free = std::find_if(buffers_.begin(), buffers_.end(),
                                   [](const Buffer& buffer) { return !buffer.held; });
    if (free == buffers_.end()) {
        return;  // drawn when the compositor releases one
    }
    std::memcpy(free->pixels, pending_.data(), pending_.size() * sizeof(std::uint32_t));
    hasPending_ = false;
    free->held = true;
    wl_surface_attach(surface_, free->buffer, 0, 0);
    wl_surface_damage(surface_, 0, 0, width_, height_);
    wl_surface_commit(surface_);
    mapped_ = true;
    connection_.flush();
}

void LayerIndicator::onConfigure(void* data, zwlr_layer_surface_v1* layer, std::uint32_t serial,
                                 std::uint32_t, std::uint32_t) {
    auto* self = static_cast<LayerIndicator*>(data);
    // The size we asked for is the size we draw: nothing of ours stretches.
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    self->configured_ = true;
    self->drawPending();
}

void LayerIndicator::onClosed(void* data, zwlr_layer_surface_v1*) {
    auto* self = static_cast<LayerIndicator*>(data);
    self->closed_ = true;
    self->mapped_ = false;
}

void LayerIndicator::onRelease(void* data, wl_buffer* released) {
    auto* self = static_cast<LayerIndicator*>(data);
    for (Buffer& buffer : self->buffers_) {
        if (buffer.buffer == released) {
            buffer.held = false;
        }
    }
    self->drawPending();
}

}  // namespace platform::wayland

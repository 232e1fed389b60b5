/*
 * Shows a wait indicator as an overlay layer surface and redraws it frame by frame. showFrame
 * keeps the newest pixels in pending_ and makes the surface when there is none; the surface first
 * commits empty, and drawPending draws only once onConfigure has acknowledged it, then again
 * whenever ShmBuffers reports a released buffer. A size change or a close by the compositor
 * destroys the surface, so the next frame makes it anew.
 */
#include "platform/wayland/layer_indicator.h"

#include "platform/wayland/layer_surface.h"
#include "platform/wayland/shm_buffers.h"
#include "platform/wayland/wayland_connection.h"

#include "wlr-layer-shell-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <cstring>

namespace platform::wayland {

std::unique_ptr<LayerIndicator> LayerIndicator::create(WaylandConnection& connection) {
    // Each of the three globals is needed to make and fill the surface.
    if (!connection.layerShell() || !connection.compositor() || !connection.shm()) {
        return nullptr;
    }
    return std::unique_ptr<LayerIndicator>(new LayerIndicator(connection));
}

LayerIndicator::LayerIndicator(WaylandConnection& connection) : connection_(connection) {}

LayerIndicator::~LayerIndicator() {
    // The surface goes first, while buffers_ still exists to be handed to destroyLayerSurface.
    destroySurface();
    buffers_.reset();
    connection_.flush();
}

void LayerIndicator::showFrame(int width, int height, const std::uint32_t* pixels) {
    if (width <= 0 || height <= 0 || !pixels) {
        return;
    }
    if (closed_) {
        // onClosed only marks the surface; the dead one is destroyed here and made anew further
        // down.
        destroySurface();
    }
    if (width != width_ || height != height_) {
        // A new size: new buffers, and the layer surface told its size anew.
        destroySurface();
        // drawPending makes the buffers again, at the new width_ and height_.
        buffers_.reset();
        width_ = width;
        height_ = height;
    }
    // Copies width×height pixels, e.g. 3072 for 64×48; a frame that comes over one not drawn yet
    // replaces it.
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
    // An empty region takes no input.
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
    // mapped_ goes false since the surface is gone, and closed_ since a new surface has not been
    // closed.
    destroyLayerSurface(layer_, surface_, buffers_.get());
    configured_ = false;
    mapped_ = false;
    closed_ = false;
}

void LayerIndicator::drawPending() {
    // Waits for a frame and for the configure of the current surface, and skips a surface the
    // compositor closed.
    if (!hasPending_ || !configured_ || closed_) {
        return;
    }
    if (!buffers_) {
        buffers_ =
            ShmBuffers::create(connection_.shm(), width_, height_, [this] { drawPending(); });
        if (!buffers_) {
            return;
        }
    }
    ShmBuffers::Buffer* free = buffers_->take();
    if (!free) {
        return;  // drawn when the compositor releases one
    }
    std::memcpy(free->pixels, pending_.data(), pending_.size() * sizeof(std::uint32_t));
    // Cleared only after the copy: a frame that found no free buffer stays pending for the next
    // release.
    hasPending_ = false;
    wl_surface_attach(surface_, free->buffer, 0, 0);
    wl_surface_damage(surface_, 0, 0, width_, height_);
    wl_surface_commit(surface_);
    // shown() reports true from the first committed frame until hide(), a new size or a close.
    mapped_ = true;
    connection_.flush();
}

void LayerIndicator::onConfigure(void* data, zwlr_layer_surface_v1* layer, std::uint32_t serial,
                                 std::uint32_t, std::uint32_t) {
    auto* self = static_cast<LayerIndicator*>(data);
    // The size we asked for is the size we draw: nothing of ours stretches.
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    // Set before drawPending, which returns early while it is false.
    self->configured_ = true;
    self->drawPending();
}

void LayerIndicator::onClosed(void* data, zwlr_layer_surface_v1*) {
    auto* self = static_cast<LayerIndicator*>(data);
    // The surface is left in place; only the next showFrame or hide destroys it.
    self->closed_ = true;
    self->mapped_ = false;
}

}  // namespace platform::wayland

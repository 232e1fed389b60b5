#include "platform/wayland/layer_surface.h"

#include "platform/wayland/shm_buffers.h"

#include "wlr-layer-shell-unstable-v1-client-protocol.h"

#include <wayland-client.h>

namespace platform::wayland {

void destroyLayerSurface(zwlr_layer_surface_v1*& layer, wl_surface*& surface, ShmBuffers* buffers) {
    if (layer) {
        zwlr_layer_surface_v1_destroy(layer);
        layer = nullptr;
    }
    if (surface) {
        wl_surface_destroy(surface);
        surface = nullptr;
    }
    if (buffers) {
        buffers->releaseAll();
    }
}

}  // namespace platform::wayland

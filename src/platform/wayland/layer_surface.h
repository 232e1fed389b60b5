#pragma once

struct wl_surface;
struct zwlr_layer_surface_v1;

namespace platform::wayland {

class ShmBuffers;

// Destroys a layer surface and the wl_surface it was made of, the layer
// surface first, and leaves both null; nothing for those already gone. A
// destroyed surface holds no buffer any more: `buffers` (when there are any)
// are all free again.
void destroyLayerSurface(zwlr_layer_surface_v1*& layer, wl_surface*& surface, ShmBuffers* buffers);

}  // namespace platform::wayland

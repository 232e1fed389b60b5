#pragma once

#include "platform/desktop_services.h"

#include <cstdint>
#include <memory>
#include <vector>

struct wl_surface;
struct zwlr_layer_surface_v1;

namespace platform::wayland {

class ShmBuffers;
class WaylandConnection;

// The wait indicator as a layer surface on the overlay layer: centred on the
// output the compositor picks (the one in use), no keyboard interactivity,
// an empty input region. Mapped on the first frame after hide(), unmapped
// (destroyed) by hide(). Frames are drawn into two shared-memory buffers in
// turn; a frame that comes while both are held by the compositor waits for
// the next release, and only the newest waiting frame is drawn.
class LayerIndicator final : public IndicatorSurface {
public:
    // Nothing when the compositor lacks layer-shell, wl_compositor or wl_shm.
    static std::unique_ptr<LayerIndicator> create(WaylandConnection& connection);
    ~LayerIndicator() override;
    LayerIndicator(const LayerIndicator&) = delete;
    LayerIndicator& operator=(const LayerIndicator&) = delete;

    void showFrame(int width, int height, const std::uint32_t* pixels) override;
    void hide() override;
    bool shown() const override { return mapped_; }

private:
    explicit LayerIndicator(WaylandConnection& connection);
    void createSurface();
    void destroySurface();
    void drawPending();

    static void onConfigure(void* data, zwlr_layer_surface_v1* layer, std::uint32_t serial,
                            std::uint32_t width, std::uint32_t height);
    static void onClosed(void* data, zwlr_layer_surface_v1* layer);

    WaylandConnection& connection_;
    wl_surface* surface_ = nullptr;
    zwlr_layer_surface_v1* layer_ = nullptr;
    bool configured_ = false;
    bool mapped_ = false;
    bool closed_ = false;  // the compositor closed it: made anew on the next frame
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint32_t> pending_;  // the newest frame not drawn yet
    bool hasPending_ = false;
    std::unique_ptr<ShmBuffers> buffers_;  // of the current size, made at the first draw
};

}  // namespace platform::wayland

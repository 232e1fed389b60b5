#pragma once

#include "platform/desktop_services.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct wl_buffer;
struct wl_shm_pool;
struct wl_surface;
struct zwlr_layer_surface_v1;

namespace platform::wayland {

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
    struct Buffer {
        wl_buffer* buffer = nullptr;
        std::uint32_t* pixels = nullptr;
        bool held = false;  // attached and not yet released by the compositor
    };

    explicit LayerIndicator(WaylandConnection& connection) : connection_(connection) {}
    void createSurface();
    void destroySurface();
    bool createBuffers();
    void destroyBuffers();
    void drawPending();

    static void onConfigure(void* data, zwlr_layer_surface_v1* layer, std::uint32_t serial,
                            std::uint32_t width, std::uint32_t height);
    static void onClosed(void* data, zwlr_layer_surface_v1* layer);
    static void onRelease(void* data, wl_buffer* buffer);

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
    wl_shm_pool* pool_ = nullptr;
    void* poolData_ = nullptr;
    std::size_t poolSize_ = 0;
    std::array<Buffer, 2> buffers_{};
};

}  // namespace platform::wayland

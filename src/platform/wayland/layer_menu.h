#pragma once

#include "platform/menu_surface.h"

#include <QImage>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <memory>

struct wl_array;
struct wl_keyboard;
struct wl_pointer;
struct wl_surface;
struct xkb_context;
struct xkb_keymap;
struct xkb_state;
struct zwlr_layer_surface_v1;

namespace platform::wayland {

class ShmBuffers;
class WaylandConnection;

// The action menu's surface on a compositor with wlr-layer-shell: a layer
// surface on the overlay layer with no anchor (the centre of the output the
// compositor picks, the one in use), of the frame's size, with keyboard
// interactivity "on demand" (layer-shell 4; "exclusive" before), so the
// compositor gives it the keyboard when it maps it. The seat's keyboard and
// pointer are read on our own connection: keys are mapped with the keymap
// the compositor sends (xkbcommon) and repeated as it says; a key, a move of
// the pointer, a click and the loss of the keyboard go to the handlers,
// posted to the event loop.
class LayerMenu final : public MenuSurface {
public:
    // Nothing when the compositor lacks layer-shell, wl_compositor, wl_shm or a seat.
    static std::unique_ptr<LayerMenu> create(WaylandConnection& connection);
    ~LayerMenu() override;
    LayerMenu(const LayerMenu&) = delete;
    LayerMenu& operator=(const LayerMenu&) = delete;

    void show(const QImage& frame, Handlers handlers) override;
    void redraw(const QImage& frame) override;
    void hide() override;
    bool shown() const override { return surface_ != nullptr; }

private:
    explicit LayerMenu(WaylandConnection& connection);
    void bindInput();
    void destroySurface();
    void drawPending();
    void pressKey(std::uint32_t evdevCode);
    void stopRepeat();
    // Runs `fn` with the handlers of the surface shown now, from the event loop.
    template <typename Fn>
    void post(Fn&& fn);

    static void onConfigure(void* data, zwlr_layer_surface_v1* layer, std::uint32_t serial,
                            std::uint32_t width, std::uint32_t height);
    static void onClosed(void* data, zwlr_layer_surface_v1* layer);
    static void onKeymap(void* data, wl_keyboard* keyboard, std::uint32_t format, int fd,
                         std::uint32_t size);
    static void onKeyboardEnter(void* data, wl_keyboard* keyboard, std::uint32_t serial,
                                wl_surface* surface, wl_array* keys);
    static void onKeyboardLeave(void* data, wl_keyboard* keyboard, std::uint32_t serial,
                                wl_surface* surface);
    static void onKey(void* data, wl_keyboard* keyboard, std::uint32_t serial, std::uint32_t time,
                      std::uint32_t key, std::uint32_t state);
    static void onModifiers(void* data, wl_keyboard* keyboard, std::uint32_t serial,
                            std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked,
                            std::uint32_t group);
    static void onRepeatInfo(void* data, wl_keyboard* keyboard, std::int32_t rate,
                             std::int32_t delay);
    static void onPointerEnter(void* data, wl_pointer* pointer, std::uint32_t serial,
                               wl_surface* surface, std::int32_t x, std::int32_t y);
    static void onPointerLeave(void* data, wl_pointer* pointer, std::uint32_t serial,
                               wl_surface* surface);
    static void onPointerMotion(void* data, wl_pointer* pointer, std::uint32_t time, std::int32_t x,
                                std::int32_t y);
    static void onPointerButton(void* data, wl_pointer* pointer, std::uint32_t serial,
                                std::uint32_t time, std::uint32_t button, std::uint32_t state);

    WaylandConnection& connection_;
    Handlers handlers_;
    std::uint64_t generation_ = 0;  // of the surface shown: posted input of an older one is dropped
    wl_surface* surface_ = nullptr;
    zwlr_layer_surface_v1* layer_ = nullptr;
    bool configured_ = false;
    bool closed_ = false;
    bool hasKeyboardFocus_ = false;
    QImage pending_;  // the newest frame not drawn yet
    std::unique_ptr<ShmBuffers> buffers_;

    wl_keyboard* keyboard_ = nullptr;
    wl_pointer* pointer_ = nullptr;
    xkb_context* xkbContext_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* xkbState_ = nullptr;
    int repeatRate_ = 25;  // per second; 0: no repeat
    int repeatDelayMs_ = 600;
    std::uint32_t repeatedKey_ = 0;
    QTimer repeat_;
    bool pointerInside_ = false;
    bool buttonDown_ = false;
    QPoint pointerAt_;
    QObject context_;  // declared last: gone first, with the posted input not yet run
};

}  // namespace platform::wayland

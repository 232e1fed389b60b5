/*
 * Shows an action menu as a centred overlay layer surface and turns the seat's keyboard and
 * pointer events on it into calls of the Handlers given to show. show makes the surface and keeps
 * the frame; onConfigure and buffer releases draw it through drawPending. Keys go through an xkb
 * state built from the compositor's keymap, with key repeat driven by repeat_; pointer events
 * become hover and click positions. Each call of a handler is posted with the current generation
 * and runs only if that surface is still the one shown.
 */
#include "platform/wayland/layer_menu.h"

#include "core/log.h"
#include "platform/modifier_keys.h"
#include "platform/wayland/layer_surface.h"
#include "platform/wayland/shm_buffers.h"
#include "platform/wayland/wayland_connection.h"

#include "wlr-layer-shell-unstable-v1-client-protocol.h"

#include <QKeyEvent>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace platform::wayland {
namespace {

// Qt's key code for what `keysym` is: the keys a menu is driven with by
// name, anything that types a character by that character, upper-cased as
// Qt's codes for letters are.
int qtKeyOf(xkb_keysym_t keysym) {
    // Keypad keys map to the same Qt keys as the main ones, except keypad Enter, which gives
    // Key_Enter apart from Return's Key_Return.
    switch (keysym) {
        case XKB_KEY_Escape:
            return Qt::Key_Escape;
        case XKB_KEY_Return:
            return Qt::Key_Return;
        case XKB_KEY_KP_Enter:
            return Qt::Key_Enter;
        case XKB_KEY_Up:
        case XKB_KEY_KP_Up:
            return Qt::Key_Up;
        case XKB_KEY_Down:
        case XKB_KEY_KP_Down:
            return Qt::Key_Down;
        case XKB_KEY_Left:
        case XKB_KEY_KP_Left:
            return Qt::Key_Left;
        case XKB_KEY_Right:
        case XKB_KEY_KP_Right:
            return Qt::Key_Right;
        case XKB_KEY_Home:
        case XKB_KEY_KP_Home:
            return Qt::Key_Home;
        case XKB_KEY_End:
        case XKB_KEY_KP_End:
            return Qt::Key_End;
        case XKB_KEY_Page_Up:
        case XKB_KEY_KP_Page_Up:
            return Qt::Key_PageUp;
        case XKB_KEY_Page_Down:
        case XKB_KEY_KP_Page_Down:
            return Qt::Key_PageDown;
        case XKB_KEY_Tab:
            return Qt::Key_Tab;
        case XKB_KEY_ISO_Left_Tab:
            return Qt::Key_Backtab;
        case XKB_KEY_BackSpace:
            return Qt::Key_Backspace;
        case XKB_KEY_Delete:
        case XKB_KEY_KP_Delete:
            return Qt::Key_Delete;
        case XKB_KEY_space:
        case XKB_KEY_KP_Space:
            return Qt::Key_Space;
        default:
            break;
    }
    // A keysym with no character gives 0 and falls to Key_unknown; 'a' gives 0x61, upper-cased to
    // 0x41, which is the value of Qt::Key_A.
    const std::uint32_t character = xkb_keysym_to_utf32(keysym);
    if (character >= 0x20 && character != 0x7f) {
        return static_cast<int>(QChar::toUpper(static_cast<char32_t>(character)));
    }
    return Qt::Key_unknown;
}

Qt::KeyboardModifiers qtModifiersOf(xkb_state* state) {
    const auto active = [state](const char* name) {
        return xkb_state_mod_name_is_active(state, name, XKB_STATE_MODS_EFFECTIVE) > 0;
    };
    Qt::KeyboardModifiers modifiers;
    // Each entry of kModifierKeys sets or clears its Qt flag from whether the xkb modifier of that
    // name is effectively active.
    for (const ModifierKey& modifier : kModifierKeys) {
        modifiers.setFlag(modifier.qt, active(modifier.xkbName));
    }
    return modifiers;
}

}  // namespace

std::unique_ptr<LayerMenu> LayerMenu::create(WaylandConnection& connection) {
    if (!connection.layerShell() || !connection.compositor() || !connection.shm() ||
        !connection.seat()) {
        return nullptr;
    }
    return std::unique_ptr<LayerMenu>(new LayerMenu(connection));
}

LayerMenu::LayerMenu(WaylandConnection& connection) : connection_(connection) {
    repeat_.setTimerType(Qt::PreciseTimer);
    // The first timeout comes after repeatDelayMs_, as started by onKey; from then the interval is
    // the rate's period, e.g. 40 ms for rate 25, while rate 0 leaves the interval as it was.
    QObject::connect(&repeat_, &QTimer::timeout, &context_, [this] {
        if (repeatRate_ > 0) {
            repeat_.setInterval(1000 / repeatRate_);
        }
        pressKey(repeatedKey_);
    });
}

LayerMenu::~LayerMenu() {
    destroySurface();
    buffers_.reset();
    if (keyboard_) {
        // Release lets the compositor free the object; seats of older versions only allow a
        // client-side destroy.
        if (wl_keyboard_get_version(keyboard_) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
            wl_keyboard_release(keyboard_);
        } else {
            wl_keyboard_destroy(keyboard_);
        }
    }
    if (pointer_) {
        if (wl_pointer_get_version(pointer_) >= WL_POINTER_RELEASE_SINCE_VERSION) {
            wl_pointer_release(pointer_);
        } else {
            wl_pointer_destroy(pointer_);
        }
    }
    // The state refers to the keymap and the keymap to the context, so they are unreferenced in
    // that order.
    if (xkbState_) {
        xkb_state_unref(xkbState_);
    }
    if (keymap_) {
        xkb_keymap_unref(keymap_);
    }
    if (xkbContext_) {
        xkb_context_unref(xkbContext_);
    }
    connection_.flush();
}

// Handlers run from a later turn of the event loop, not inside a Wayland callback; fn receives
// handlers_ by reference.
template <typename Fn>
void LayerMenu::post(Fn&& fn) {
    postTo(&context_, [this, generation = generation_, fn = std::forward<Fn>(fn)]() mutable {
        // The surface this input was for is still the one shown.
        if (generation == generation_ && surface_) {
            fn(handlers_);
        }
    });
}

void LayerMenu::bindInput() {
    // Made once, when a menu first shows, and kept: the compositor sends
    // their events only while one of our surfaces has the focus.
    if (!keyboard_ && connection_.seatHasKeyboard()) {
        static const wl_keyboard_listener listener = {
            .keymap = &LayerMenu::onKeymap,
            .enter = &LayerMenu::onKeyboardEnter,
            .leave = &LayerMenu::onKeyboardLeave,
            .key = &LayerMenu::onKey,
            .modifiers = &LayerMenu::onModifiers,
            .repeat_info = &LayerMenu::onRepeatInfo,
        };
        keyboard_ = wl_seat_get_keyboard(connection_.seat());
        wl_keyboard_add_listener(keyboard_, &listener, this);
    }
    if (!pointer_ && connection_.seatHasPointer()) {
        // Every event of the listener gets a function, the unused axis events empty ones, so each
        // pointer event the compositor sends has one to call.
        static const wl_pointer_listener listener = {
            .enter = &LayerMenu::onPointerEnter,
            .leave = &LayerMenu::onPointerLeave,
            .motion = &LayerMenu::onPointerMotion,
            .button = &LayerMenu::onPointerButton,
            .axis = [](void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {},
            .frame = [](void*, wl_pointer*) {},
            .axis_source = [](void*, wl_pointer*, std::uint32_t) {},
            .axis_stop = [](void*, wl_pointer*, std::uint32_t, std::uint32_t) {},
            .axis_discrete = [](void*, wl_pointer*, std::uint32_t, std::int32_t) {},
            .axis_value120 = [](void*, wl_pointer*, std::uint32_t, std::int32_t) {},
        };
        pointer_ = wl_seat_get_pointer(connection_.seat());
        wl_pointer_add_listener(pointer_, &listener, this);
    }
}

void LayerMenu::show(const QImage& frame, Handlers handlers) {
    // A menu still shown is taken down first, and its handlers with it.
    destroySurface();
    if (frame.isNull()) {
        return;
    }
    // Buffers of the same size are kept from the last menu; a frame of another size replaces them.
    if (!buffers_ || buffers_->width() != frame.width() || buffers_->height() != frame.height()) {
        buffers_.reset();
        buffers_ = ShmBuffers::create(connection_.shm(), frame.width(), frame.height(),
                                      [this] { drawPending(); });
        if (!buffers_) {
            // Nothing is shown then, and the new handlers are never stored.
            logError("Меню действий: нет памяти для поверхности");
            return;
        }
    }
    bindInput();
    handlers_ = std::move(handlers);
    // Posts made before this point carry an older number and are dropped.
    ++generation_;
    // drawPending copies 4 bytes a pixel, which this format guarantees whatever format the caller
    // drew in.
    pending_ = frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);

    static const zwlr_layer_surface_v1_listener listener = {
        .configure = &LayerMenu::onConfigure,
        .closed = &LayerMenu::onClosed,
    };
    surface_ = wl_compositor_create_surface(connection_.compositor());
    // A null output: the compositor's choice, the output in use.
    layer_ =
        zwlr_layer_shell_v1_get_layer_surface(connection_.layerShell(), surface_, nullptr,
                                              ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "quilloai-menu");
    zwlr_layer_surface_v1_add_listener(layer_, &listener, this);
    zwlr_layer_surface_v1_set_size(layer_, static_cast<std::uint32_t>(frame.width()),
                                   static_cast<std::uint32_t>(frame.height()));
    zwlr_layer_surface_v1_set_anchor(layer_, 0);  // none: the centre
    zwlr_layer_surface_v1_set_exclusive_zone(layer_, 0);
    // Given the keyboard at map as a window is, and free to lose it to a
    // click elsewhere; before version 4 the only way to get it is to hold
    // it while shown.
    zwlr_layer_surface_v1_set_keyboard_interactivity(
        layer_, connection_.layerShellVersion() >=
                        ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_ON_DEMAND_SINCE_VERSION
                    ? ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_ON_DEMAND
                    : ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_EXCLUSIVE);
    // The first commit carries no buffer; the compositor answers with configure.
    wl_surface_commit(surface_);
    connection_.flush();
}

void LayerMenu::redraw(const QImage& frame) {
    // A frame of another size than the buffers made by show is dropped, e.g. 300×200 against
    // 320×200; so is any frame while no menu is shown.
    if (!surface_ || !buffers_ || frame.size() != QSize(buffers_->width(), buffers_->height())) {
        return;
    }
    pending_ = frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    drawPending();
}

void LayerMenu::hide() {
    destroySurface();
    connection_.flush();
}

void LayerMenu::destroySurface() {
    // Resets everything tied to one surface; the keyboard, pointer, keymap and buffers are kept
    // for the next show.
    ++generation_;
    handlers_ = {};
    pending_ = QImage();
    stopRepeat();
    destroyLayerSurface(layer_, surface_, buffers_.get());
    configured_ = false;
    closed_ = false;
    hasKeyboardFocus_ = false;
    pointerInside_ = false;
    buttonDown_ = false;
}

void LayerMenu::drawPending() {
    // pending_ is null once drawn, so a buffer release with no new frame draws nothing.
    if (pending_.isNull() || !configured_ || closed_ || !buffers_) {
        return;
    }
    ShmBuffers::Buffer* free = buffers_->take();
    if (!free) {
        return;  // drawn when the compositor releases one
    }
    // Copied a row at a time because a QImage's line stride can differ from width×4; a frame 200
    // pixels wide gives 800 bytes a row.
    const auto rowBytes = static_cast<std::size_t>(pending_.width()) * 4;
    for (int row = 0; row < pending_.height(); ++row) {
        std::memcpy(
            reinterpret_cast<char*>(free->pixels) + rowBytes * static_cast<std::size_t>(row),
            pending_.constScanLine(row), rowBytes);
    }
    // Cleared only after the copy; a frame that found no free buffer waits for the release
    // callback given in show.
    pending_ = QImage();
    wl_surface_attach(surface_, free->buffer, 0, 0);
    wl_surface_damage(surface_, 0, 0, buffers_->width(), buffers_->height());
    wl_surface_commit(surface_);
    connection_.flush();
}

void LayerMenu::pressKey(std::uint32_t evdevCode) {
    if (!xkbState_ || !surface_) {
        return;
    }
    // evdev codes are xkb keycodes minus 8.
    const xkb_keycode_t code = evdevCode + 8;
    const xkb_keysym_t keysym = xkb_state_key_get_one_sym(xkbState_, code);
    char utf8[64] = {};
    xkb_state_key_get_utf8(xkbState_, code, utf8, sizeof utf8);
    QString text = QString::fromUtf8(utf8);
    if (!text.isEmpty() && !text.at(0).isPrint()) {
        text.clear();  // Ctrl+letter's control character types nothing in a menu
    }
    const int key = qtKeyOf(keysym);
    const Qt::KeyboardModifiers modifiers = qtModifiersOf(xkbState_);
    // onKey stops the repeat before calling here, so a fresh press reports false; calls from the
    // repeat timer, with it active for the same key, report true.
    const bool repeated = repeat_.isActive() && evdevCode == repeatedKey_;
    post([key, modifiers, code, keysym, text, repeated](Handlers& handlers) {
        if (handlers.key) {
            // The native scan code carries the xkb keycode, the native virtual key the keysym.
            QKeyEvent event(QEvent::KeyPress, key, modifiers, code, keysym, 0, text, repeated);
            handlers.key(event);
        }
    });
}

void LayerMenu::stopRepeat() {
    repeat_.stop();
    repeatedKey_ = 0;
}

// --- the layer surface

void LayerMenu::onConfigure(void* data, zwlr_layer_surface_v1* layer, std::uint32_t serial,
                            std::uint32_t, std::uint32_t) {
    auto* self = static_cast<LayerMenu*>(data);
    // The size we asked for is the size we draw.
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    // configured_ is reset with each new surface, so this logs once for each menu shown.
    if (!self->configured_ && self->buffers_) {
        log("Меню действий: поверх окон в центре экрана (wlr-layer-shell), " +
            std::to_string(self->buffers_->width()) + "×" +
            std::to_string(self->buffers_->height()));
    }
    self->configured_ = true;
    self->drawPending();
}

void LayerMenu::onClosed(void* data, zwlr_layer_surface_v1*) {
    auto* self = static_cast<LayerMenu*>(data);
    // The surface stays until hide or the next show; the handlers hear of the close as a
    // dismissal.
    self->closed_ = true;
    self->post([](Handlers& handlers) {
        if (handlers.dismissed) {
            handlers.dismissed();
        }
    });
}

// --- the keyboard

void LayerMenu::onKeymap(void* data, wl_keyboard*, std::uint32_t format, int fd,
                         std::uint32_t size) {
    auto* self = static_cast<LayerMenu*>(data);
    // The descriptor is closed on every path, since this event hands it over.
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
        ::close(fd);
        return;
    }
    // strnlen stops at a NUL inside the mapping, so the length handed to xkb never runs past size.
    void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (text == MAP_FAILED) {
        return;
    }
    // Made once and kept for every later keymap.
    if (!self->xkbContext_) {
        self->xkbContext_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    }
    xkb_keymap* keymap =
        self->xkbContext_
            ? xkb_keymap_new_from_buffer(self->xkbContext_, static_cast<const char*>(text),
                                         ::strnlen(static_cast<const char*>(text), size),
                                         XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS)
            : nullptr;
    ::munmap(text, size);
    // A keymap that fails to compile leaves the previous keymap and state in use.
    if (!keymap) {
        logError("Меню действий: раскладка клавиатуры не читается");
        return;
    }
    if (self->xkbState_) {
        xkb_state_unref(self->xkbState_);
    }
    if (self->keymap_) {
        xkb_keymap_unref(self->keymap_);
    }
    self->keymap_ = keymap;
    // A fresh state starts with no modifiers until onModifiers updates it.
    self->xkbState_ = xkb_state_new(keymap);
}

void LayerMenu::onKeyboardEnter(void* data, wl_keyboard*, std::uint32_t, wl_surface* surface,
                                wl_array*) {
    auto* self = static_cast<LayerMenu*>(data);
    // The keys already held (the trigger's) are not pressed on the menu.
    if (surface != nullptr && surface == self->surface_ && !self->hasKeyboardFocus_) {
        // An enter on any other surface, or a second enter, changes nothing.
        self->hasKeyboardFocus_ = true;
        log("Меню действий: клавиатура у меню");
    }
}

void LayerMenu::onKeyboardLeave(void* data, wl_keyboard*, std::uint32_t, wl_surface* surface) {
    auto* self = static_cast<LayerMenu*>(data);
    // Repeat stops on any leave, even of a surface already replaced.
    self->stopRepeat();
    if (surface == nullptr || surface != self->surface_ || !self->hasKeyboardFocus_) {
        return;
    }
    self->hasKeyboardFocus_ = false;
    // The user went on elsewhere (a click on a window): as Escape.
    self->post([](Handlers& handlers) {
        if (handlers.dismissed) {
            handlers.dismissed();
        }
    });
}

void LayerMenu::onKey(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key,
                      std::uint32_t state) {
    auto* self = static_cast<LayerMenu*>(data);
    // Keys pressed before the menu has the focus, or after it lost it, never reach the handlers.
    if (!self->hasKeyboardFocus_) {
        return;
    }
    if (state != WL_KEYBOARD_KEY_STATE_PRESSED) {
        // Releasing any key but the repeated one leaves the repeat running.
        if (key == self->repeatedKey_) {
            self->stopRepeat();
        }
        return;
    }
    // A new press ends the repeat of the previous key before this key is pressed.
    self->stopRepeat();
    self->pressKey(key);
    // E.g. delay 600 and rate 25: the first repeat comes after 600 ms, then one every 40 ms until
    // release or leave.
    if (self->keymap_ && self->repeatRate_ > 0 && xkb_keymap_key_repeats(self->keymap_, key + 8)) {
        self->repeatedKey_ = key;
        self->repeat_.start(self->repeatDelayMs_);
    }
}

void LayerMenu::onModifiers(void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed,
                            std::uint32_t latched, std::uint32_t locked, std::uint32_t group) {
    auto* self = static_cast<LayerMenu*>(data);
    if (self->xkbState_) {
        // The group goes in as the locked layout, with no depressed or latched layout.
        xkb_state_update_mask(self->xkbState_, depressed, latched, locked, 0, 0, group);
    }
}

void LayerMenu::onRepeatInfo(void* data, wl_keyboard*, std::int32_t rate, std::int32_t delay) {
    auto* self = static_cast<LayerMenu*>(data);
    // Negative values become 0; a rate of 0 keeps onKey from starting any repeat.
    self->repeatRate_ = rate > 0 ? rate : 0;
    self->repeatDelayMs_ = delay > 0 ? delay : 0;
}

// --- the pointer

void LayerMenu::onPointerEnter(void* data, wl_pointer*, std::uint32_t, wl_surface* surface,
                               std::int32_t x, std::int32_t y) {
    auto* self = static_cast<LayerMenu*>(data);
    self->pointerInside_ = surface != nullptr && surface == self->surface_;
    if (self->pointerInside_) {
        // Reuses the motion handler so the entry point is reported as a hover.
        onPointerMotion(data, nullptr, 0, x, y);
    }
}

void LayerMenu::onPointerLeave(void* data, wl_pointer*, std::uint32_t, wl_surface* surface) {
    auto* self = static_cast<LayerMenu*>(data);
    // A leave of a surface already replaced is ignored.
    if (surface == nullptr || surface != self->surface_) {
        return;
    }
    self->pointerInside_ = false;
    // A press inside followed by a release outside is thus no click.
    self->buttonDown_ = false;
    self->post([](Handlers& handlers) {
        if (handlers.hover) {
            handlers.hover(std::nullopt);
        }
    });
}

void LayerMenu::onPointerMotion(void* data, wl_pointer*, std::uint32_t, std::int32_t x,
                                std::int32_t y) {
    auto* self = static_cast<LayerMenu*>(data);
    if (!self->pointerInside_) {
        return;
    }
    // Whole surface pixels: wl_fixed_to_int drops the fraction, e.g. 10.75 gives 10.
    const QPoint at(wl_fixed_to_int(x), wl_fixed_to_int(y));
    self->pointerAt_ = at;
    self->post([at](Handlers& handlers) {
        if (handlers.hover) {
            handlers.hover(at);
        }
    });
}

void LayerMenu::onPointerButton(void* data, wl_pointer*, std::uint32_t, std::uint32_t,
                                std::uint32_t button, std::uint32_t state) {
    auto* self = static_cast<LayerMenu*>(data);
    // Other buttons, and any button while the pointer is outside the menu, are ignored.
    if (!self->pointerInside_ || button != BTN_LEFT) {
        return;
    }
    if (state == WL_POINTER_BUTTON_STATE_PRESSED) {
        self->buttonDown_ = true;
        return;
    }
    // A release with no press seen inside the current menu makes no click.
    if (!self->buttonDown_) {
        return;
    }
    self->buttonDown_ = false;
    // The click is at the last position from enter or motion, since button events carry none.
    const QPoint at = self->pointerAt_;
    self->post([at](Handlers& handlers) {
        if (handlers.click) {
            handlers.click(at);
        }
    });
}

}  // namespace platform::wayland

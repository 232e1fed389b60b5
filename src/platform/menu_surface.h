#pragma once

#include <QPoint>

#include <functional>
#include <optional>

class QImage;
class QKeyEvent;

namespace platform {

// A surface of the desktop's own for a small menu, where an ordinary window
// would be placed like any other by the compositor (tiled at half the
// screen): shown at the centre of the output in use, above the windows,
// given the keyboard while it is shown (a Wayland layer surface). Its owner
// draws every frame and answers its input; nothing of it is a Qt window.
// Input reaches the handlers from the event loop, never from inside a call
// of the owner's. Main thread.
class MenuSurface {
public:
    struct Handlers {
        // A key pressed, or repeated while held, while the surface has the
        // keyboard: key code, modifiers and text as Qt names them.
        std::function<void(QKeyEvent& key)> key;
        // The pointer is over the surface at `at` (its own pixels), or left it.
        std::function<void(std::optional<QPoint> at)> hover;
        // The left button was pressed and released on the surface, at `at`.
        std::function<void(QPoint at)> click;
        // It went away without a choice: the compositor closed it, or the
        // keyboard went to another window after it had it.
        std::function<void()> dismissed;
    };

    virtual ~MenuSurface() = default;
    // Shows `frame` (premultiplied ARGB32, its size the surface's) in a new
    // surface, in place of the one shown; `handlers` answer its input.
    virtual void show(const QImage& frame, Handlers handlers) = 0;
    // Draws `frame` (the same size) in the surface shown.
    virtual void redraw(const QImage& frame) = 0;
    // Takes the surface away; its handlers run no more.
    virtual void hide() = 0;
    virtual bool shown() const = 0;
};

}  // namespace platform

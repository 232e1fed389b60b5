/*
 * Draws and places the wait indicator in one of two ways. Where floating windows stay unfocused,
 * Spinner makes one SpinnerPanel and reuses it: a round, click-through tool window whose child
 * SpinningIndicator runs its own timer only while shown. Spinner moves that panel to the point
 * spinnerOrigin picks near the pointer. Otherwise Spinner's frames_ timer advances angle_ and
 * hands each image from spinnerFrame to the desktop's indicator surface. paintDisc and paintArc
 * serve both paths, so the image matches the panel, and hideSpinner stops whichever path is
 * running.
 */
#include "transform/spinner.h"

#include "platform/screen_coordinates.h"

#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QTimer>

#include <algorithm>

namespace {

// At 16 ms per frame and 12 degrees per frame, a full turn takes 30 frames, about 480 ms.
constexpr int kFrameMs = 16;
constexpr int kDegreesPerFrame = 12;

// The indicator's faint ring with its arc at `angle` degrees, in `bounds`.
void paintArc(QPainter& painter, const QRectF& bounds, int angle, const QColor& highlight) {
    painter.setRenderHint(QPainter::Antialiasing);
    // The 3-pixel inset keeps the 3.5-wide pen, half of which lies outside the path, inside
    // `bounds`.
    const QRectF box = bounds.adjusted(3, 3, -3, -3);
    painter.setPen(QPen(QColor(128, 128, 128, 90), 3.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(box);
    painter.setPen(QPen(highlight, 3.5, Qt::SolidLine, Qt::RoundCap));
    // Qt takes angles in sixteenths of a degree, counterclockwise, so negating `angle` makes the
    // 100-degree arc move clockwise as `angle` grows.
    painter.drawArc(box, -angle * 16, 100 * 16);
}

// The round, nearly opaque background of the panel, in `bounds`.
void paintDisc(QPainter& painter, const QRectF& bounds, QColor background) {
    painter.setRenderHint(QPainter::Antialiasing);
    // Sets the alpha itself, so whatever alpha the palette colour had is replaced by 235 of 255.
    background.setAlpha(235);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    // The half-pixel inset keeps the antialiased edge inside the widget or image.
    painter.drawEllipse(bounds.adjusted(0.5, 0.5, -0.5, -0.5));
}

// A turning arc; turns only while it is shown.
class SpinningIndicator : public QWidget {
public:
    explicit SpinningIndicator(QWidget* parent) : QWidget(parent) {
        // Clicks go past the indicator; the panel is click-through as well.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        timer_.setInterval(kFrameMs);
        connect(&timer_, &QTimer::timeout, this, [this] {
            // The modulo keeps the angle in 0..359: 348 + 12 gives 0.
            angle_ = (angle_ + kDegreesPerFrame) % 360;
            update();
        });
    }

protected:
    // The timer runs only while visible, so a hidden panel schedules no repaints.
    void showEvent(QShowEvent*) override { timer_.start(); }
    void hideEvent(QHideEvent*) override { timer_.stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paintArc(painter, QRectF(rect()), angle_, palette().color(QPalette::Highlight));
    }

private:
    QTimer timer_;
    int angle_ = 0;
};

}  // namespace

namespace {

// How far `point` is from `rect` (squared); 0 inside it.
double distanceSquared(platform::Point point, const platform::Rect& rect) {
    // Of the three values at most one is positive: the gap to the left edge, or the gap past the
    // right edge. With x 0, width 100 and the point at 110, dx is 10.
    const double dx = std::max({rect.x - point.x, 0.0, point.x - (rect.x + rect.width)});
    const double dy = std::max({rect.y - point.y, 0.0, point.y - (rect.y + rect.height)});
    return dx * dx + dy * dy;
}

}  // namespace

platform::Point spinnerOrigin(platform::Point pointer, double width, double height,
                              const std::vector<platform::Screen>& screens) {
    // Centres the panel on the pointer: pointer x 500, width 44 gives x 478.
    double x = pointer.x - width * 0.5;
    double y = pointer.y - height * 0.5;
    // The screen under the pointer; the nearest one when the pointer's point
    // lies just past every screen's edge (the top pixel row is one such).
    const platform::Screen* chosen = nullptr;
    for (const platform::Screen& screen : screens) {
        // The first screen that contains the pointer wins outright.
        if (screen.frame.contains(pointer)) {
            chosen = &screen;
            break;
        }
        // Otherwise the nearest screen so far is kept; on a tie, strict `<` keeps the earlier one.
        if (chosen == nullptr ||
            distanceSquared(pointer, screen.frame) < distanceSquared(pointer, chosen->frame)) {
            chosen = &screen;
        }
    }
    // With no screens at all, the centred point is returned unclamped.
    if (chosen == nullptr) {
        return {x, y};
    }
    const platform::Rect& visible = chosen->visibleFrame;
    // The std::max keeps clamp's lower bound at or below its upper one: a visible frame narrower
    // than the panel pins it to the frame's left edge.
    x = std::clamp(x, visible.x, std::max(visible.x, visible.x + visible.width - width));
    y = std::clamp(y, visible.y, std::max(visible.y, visible.y + visible.height - height));
    return {x, y};
}

SpinnerPanel::SpinnerPanel()
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus |
                           Qt::NoDropShadowWindowHint),
      indicator_(new SpinningIndicator(this)) {
    // Together with the window flags, these keep the panel from activating or taking focus or
    // clicks.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(kSize, kSize);
    // Round on every desktop: without a compositor the translucent corners
    // would show black, so the shape itself is cut to a circle.
    setMask(QRegion(rect(), QRegion::Ellipse));
    // Centres the indicator: 6 + 32 + 6 = kSize, 44.
    indicator_->setGeometry(kIndicatorOffset, kIndicatorOffset, kIndicatorSize, kIndicatorSize);
}

void SpinnerPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintDisc(painter, QRectF(rect()), palette().color(QPalette::Window));
}

QImage spinnerFrame(int angle, const QPalette& palette) {
    QImage frame(SpinnerPanel::kSize, SpinnerPanel::kSize, QImage::Format_ARGB32_Premultiplied);
    // Transparent first, so the corners outside the disc keep alpha 0.
    frame.fill(Qt::transparent);
    QPainter painter(&frame);
    paintDisc(painter, QRectF(frame.rect()), palette.color(QPalette::Window));
    // The same rectangle the panel gives its indicator.
    const QRectF arc(SpinnerPanel::kIndicatorOffset, SpinnerPanel::kIndicatorOffset,
                     SpinnerPanel::kIndicatorSize, SpinnerPanel::kIndicatorSize);
    paintArc(painter, arc, angle, palette.color(QPalette::Highlight));
    return frame;
}

// `screens` is held by reference and must outlive the Spinner.
Spinner::Spinner(platform::Screens& screens) : screens_(screens) {
    frames_.setInterval(kFrameMs);
    QObject::connect(&frames_, &QTimer::timeout, [this] {
        angle_ = (angle_ + kDegreesPerFrame) % 360;
        showFrame();
    });
}

Spinner::~Spinner() {
    // The panel has no parent, so the Spinner deletes it; if it is already gone, the QPointer
    // gives null and the delete does nothing.
    delete spinnerWindow_.data();
}

void Spinner::showSpinner() {
    // Where a window would take the focus from the target: the desktop's
    // own surface, or else only the tray's icon shows the request.
    if (!screens_.floatingWindowsStayUnfocused()) {
        if (screens_.indicatorSurface()) {
            // Each showing on the surface starts at angle 0; without a surface nothing is shown.
            angle_ = 0;
            showFrame();
            frames_.start();
        }
        return;
    }
    if (!spinnerWindow_) {
        spinnerWindow_ = new SpinnerPanel();
    }
    // Positioned before show, so a reused panel does not appear at its old place.
    updateSpinnerPosition();
    spinnerWindow_->show();
    spinnerWindow_->raise();
}

void Spinner::updateSpinnerPosition() {
    if (!spinnerWindow_) {
        return;
    }
    const std::vector<platform::Screen> screens = screens_.screens();
    const double width = spinnerWindow_->width();
    const double height = spinnerWindow_->height();
    const platform::Point origin =
        spinnerOrigin(screens_.pointerLocation(), width, height, screens);
    // The panel's top-left corner in Qt's coordinates.
    const QPointF topLeft = platform::fromDesktopPoint({origin.x, origin.y + height},
                                                       platform::primaryScreenGeometry(screens));
    spinnerWindow_->move(topLeft.toPoint());
}

void Spinner::hideSpinner() {
    if (spinnerWindow_) {
        spinnerWindow_->hide();
    }
    // The surface is hidden only when its frames were running, so the panel path leaves it
    // untouched.
    if (frames_.isActive()) {
        frames_.stop();
        if (platform::IndicatorSurface* surface = screens_.indicatorSurface()) {
            surface->hide();
        }
    }
}

void Spinner::showFrame() {
    platform::IndicatorSurface* surface = screens_.indicatorSurface();
    if (!surface) {
        return;
    }
    // There is no widget here, so the application palette supplies the colours; a new image is
    // drawn for every frame.
    const QImage frame = spinnerFrame(angle_, QGuiApplication::palette());
    surface->showFrame(frame.width(), frame.height(),
                       reinterpret_cast<const std::uint32_t*>(frame.constBits()));
}

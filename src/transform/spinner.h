#pragma once

#include "platform/desktop_services.h"

#include <QImage>
#include <QPalette>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <vector>

// Where the spinner goes: centred on the pointer, then kept inside the visible
// frame of the first screen whose frame holds the pointer. Bottom-left origin.
platform::Point spinnerOrigin(platform::Point pointer, double width, double height,
                              const std::vector<platform::Screen>& screens);

// The floating wait indicator: a small always-on-top window that never takes
// the focus and lets every click through to the window underneath.
class SpinnerPanel : public QWidget {
    Q_OBJECT

public:
    static constexpr int kSize = 44;
    static constexpr int kIndicatorSize = 32;
    static constexpr int kIndicatorOffset = 6;

    SpinnerPanel();
    QWidget* indicator() const { return indicator_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* indicator_;
};

// One frame of the indicator as the desktop's own surface shows it: the
// panel's disc with the arc turned by `angle` degrees, kSize × kSize,
// premultiplied ARGB32.
QImage spinnerFrame(int angle, const QPalette& palette);

// The wait indicator of the pipeline: made on first use, shown at the
// pointer when a transform starts, hidden when it ends; never closed. Where
// a floating window would take the keyboard focus, its frames go to the
// desktop's indicator surface instead, or nowhere when there is none.
class Spinner {
public:
    explicit Spinner(platform::Screens& screens);
    ~Spinner();
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;

    void showSpinner();
    void updateSpinnerPosition();
    void hideSpinner();
    // Absent until first shown.
    SpinnerPanel* window() const { return spinnerWindow_; }

private:
    void showFrame();

    platform::Screens& screens_;
    QPointer<SpinnerPanel> spinnerWindow_;
    QTimer frames_;  // turns the arc on the indicator surface
    int angle_ = 0;
};

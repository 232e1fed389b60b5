#pragma once

#include <QFont>
#include <QWidget>

namespace ui {

// Places `widget` in its parent, `parentHeight` high, by a frame measured
// from the parent's bottom-left corner: (x, y) is the frame's bottom-left.
inline void place(QWidget* widget, int x, int y, int width, int height, int parentHeight) {
    widget->setGeometry(x, parentHeight - y - height, width, height);
}

// The headings: the desktop's default font, bold, at its default size.
inline QFont headingFont(const QFont& base) {
    QFont font = base;
    font.setBold(true);
    return font;
}

}  // namespace ui

/*
 * Builds the about dialog as a fixed-size window whose widgets sit at absolute positions. Each
 * label comes from centred, which scales the inherited font and sets a foreground role. ui::place
 * turns the y values, counted upward from the bottom, into Qt's top-down geometry using kHeight.
 * The two quieter lines get a copy of the palette whose PlaceholderText colour is the disabled
 * window-text colour.
 */
#include "ui/about_window.h"

#include "ui/frames.h"

#include <QApplication>
#include <QFrame>
#include <QIcon>
#include <QLabel>

namespace {

QLabel* centred(const QString& text, double pointScale, bool bold, QPalette::ColorRole role,
                QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    QFont font = label->font();
    // pointScale multiplies the label's current point size: 1.55 on a 10-point font gives 15.5
    // points.
    font.setPointSizeF(font.pointSizeF() * pointScale);
    font.setBold(bold);
    label->setFont(font);
    label->setForegroundRole(role);
    return label;
}

}  // namespace

AboutWindow::AboutWindow(const QString& version, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      versionText_(QStringLiteral("Версия ") +
                   (version.isEmpty() ? QStringLiteral("1.0") : version)) {
    setWindowTitle(QStringLiteral("О программе"));
    setFixedSize(kWidth, kHeight);
    // y counts from the window's bottom: the author line, at y 20 and 16 high, gets its top at 280
    // − 20 − 16 = 244.
    const auto placed = [](QWidget* widget, int x, int y, int w, int h) {
        ui::place(widget, x, y, w, h, kHeight);
    };

    // Quieter roles for the quieter lines, as the desktop's palette has them.
    QPalette quiet = palette();
    // PlaceholderText serves only as a slot for the dimmed colour; only the labels given this
    // palette see it.
    quiet.setColor(QPalette::PlaceholderText,
                   palette().color(QPalette::Disabled, QPalette::WindowText));

    QLabel* author = centred(QStringLiteral("© QuilloAI developers"), 0.85, false,
                             QPalette::PlaceholderText, this);
    author->setPalette(quiet);
    placed(author, 0, 20, kWidth, 16);

    auto* separator = new QFrame(this);
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    // 40 + 280 + 40 = 360, the window's width, so the line is centred.
    placed(separator, 40, 47, 280, 2);

    QLabel* description = centred(QStringLiteral("AI-ассистент прямо в строке меню"), 0.9, false,
                                  QPalette::PlaceholderText, this);
    description->setPalette(quiet);
    placed(description, 0, 60, kWidth, 18);

    QLabel* versionLabel = centred(versionText_, 1.0, false, QPalette::WindowText, this);
    placed(versionLabel, 0, 84, kWidth, 18);

    placed(centred(QStringLiteral("QuilloAI"), 1.55, true, QPalette::WindowText, this), 0, 112,
           kWidth, 30);

    auto* image = new QLabel(this);
    image->setAlignment(Qt::AlignCenter);
    QIcon icon(QStringLiteral(":/quilloai.svg"));
    // Without the resource icon the application's window icon is used.
    if (icon.isNull()) {
        icon = QApplication::windowIcon();
    }
    // The pixmap is asked for at the window's device pixel ratio so it stays sharp on scaled
    // screens; x 140 with width 80 centres it in the 360 width.
    image->setPixmap(icon.pixmap(QSize(80, 80), devicePixelRatioF()));
    placed(image, 140, 156, 80, 80);
}

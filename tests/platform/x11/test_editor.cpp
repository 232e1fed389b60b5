// A small text editor in a process of its own, the target application of
// the desktop tests (X11 and Wayland). Usage: x11_test_editor WINDOW_CLASS
// Standard output: "ready <window id>" once shown, "text <text>" on every
// change, "active 1" / "active 0" when its window gains or loses the focus,
// "ack" after each command. Standard input, one command a line:
// "set <text>", "select", "deselect".
#include <QApplication>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

void say(const QByteArray& line) {
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The window class (WM_CLASS) is the application name.
    QApplication::setApplicationName(argc > 1 ? QString::fromLocal8Bit(argv[1]) : "Editor");
    // On Wayland the app id.
    QGuiApplication::setDesktopFileName(QApplication::applicationName());

    QWidget window;
    window.setWindowTitle(QApplication::applicationName());
    auto* layout = new QVBoxLayout(&window);
    auto* edit = new QLineEdit(&window);
    layout->addWidget(edit);
    window.resize(400, 80);
    QObject::connect(edit, &QLineEdit::textChanged,
                     [](const QString& text) { say("text " + text.toUtf8()); });

    QObject::connect(&app, &QGuiApplication::focusWindowChanged,
                     [](QWindow* focused) { say(focused ? "active 1" : "active 0"); });

    QByteArray input;
    QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            QApplication::quit();
            return;
        }
        input.append(buffer, n);
        for (qsizetype end = input.indexOf('\n'); end >= 0; end = input.indexOf('\n')) {
            const QByteArray line = input.left(end);
            input.remove(0, end + 1);
            if (line.startsWith("set ")) {
                edit->setText(QString::fromUtf8(line.mid(4)));
                edit->deselect();
            } else if (line == "select") {
                edit->selectAll();
            } else if (line == "deselect") {
                edit->deselect();
            }
            say("ack");
        }
    });

    window.show();
    edit->setFocus();
    say("ready " + QByteArray::number(static_cast<qulonglong>(window.winId())));
    return QApplication::exec();
}

// quillo-text-target: a Qt 6 text editor the Wayland end-to-end tests paste
// into, one QPlainTextEdit holding the document.
//   quillo-text-target DOCUMENT REPORT
// loads DOCUMENT (UTF-8) and, at start and after every change, writes the
// text to REPORT and the selected text to REPORT.selection, each replaced
// atomically (a temporary file renamed over it), so the test reads a whole
// state and can wait on it; REPORT.active says "active" while the window has
// the keyboard focus, "inactive" otherwise (for compositors whose focus a
// test cannot ask for). The window's application id is quillo-text-target.
#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QTextCursor>

#include <cstdio>

namespace {

bool writeAtomically(const QString& path, const QString& text) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    file.write(text.toUtf8());
    return file.commit();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName("quillo-text-target");
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: quillo-text-target DOCUMENT REPORT\n");
        return 2;
    }
    QFile document(arguments.at(1));
    if (!document.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "quillo-text-target: cannot read the document\n");
        return 1;
    }
    const QString report = arguments.at(2);

    QPlainTextEdit editor;
    editor.setLineWrapMode(QPlainTextEdit::NoWrap);
    editor.setPlainText(QString::fromUtf8(document.readAll()));
    editor.setWindowTitle("quillo-text-target");
    editor.resize(800, 400);

    // A failed write ends the program: the test then sees a target that died,
    // never a state that stopped changing.
    auto writeText = [&editor, &report] {
        if (!writeAtomically(report, editor.toPlainText())) {
            std::fprintf(stderr, "quillo-text-target: cannot write the report\n");
            QCoreApplication::exit(1);
        }
    };
    auto writeSelection = [&editor, &report] {
        // The selection's paragraph separators as line breaks.
        QString selected = editor.textCursor().selectedText();
        selected.replace(QChar::ParagraphSeparator, '\n');
        if (!writeAtomically(report + ".selection", selected)) {
            std::fprintf(stderr, "quillo-text-target: cannot write the selection\n");
            QCoreApplication::exit(1);
        }
    };
    auto writeActive = [&report](Qt::ApplicationState state) {
        if (!writeAtomically(report + ".active",
                             state == Qt::ApplicationActive ? "active" : "inactive")) {
            std::fprintf(stderr, "quillo-text-target: cannot write the focus state\n");
            QCoreApplication::exit(1);
        }
    };
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, &editor, writeActive);
    QObject::connect(&editor, &QPlainTextEdit::textChanged, &editor, writeText);
    QObject::connect(&editor, &QPlainTextEdit::selectionChanged, &editor, writeSelection);
    writeSelection();
    writeText();
    editor.show();
    return QApplication::exec();
}

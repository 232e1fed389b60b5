#pragma once

#include <QObject>
#include <QString>

// The triggers of a start's command line, for desktops where the user binds
// keys to commands or has no tray: "--menu" asks for what the main hotkey
// runs, "--run N" for what action hotkey N runs, "--settings" for the
// settings window. Each is logged as it arrives; other texts run nothing.
class CommandTriggers : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    void run(const QString& trigger);

signals:
    void menuRequested();
    // "--run N": the template at N - 1.
    void templateRequested(long long index);
    void settingsRequested();
};

#pragma once

#include "core/trigger_pace.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>

class QLocalServer;

// URLs opened with the application (the sign-in redirect) and the triggers
// given on its command line ("--menu", "--run N") reach the running instance
// over a local socket in the user's runtime folder: a second start hands
// them over and exits. One per line. Any program of the user can write
// there, so the triggers come through at a person's pace (TriggerPace, on
// `clock`).
class UrlHandoffServer : public QObject {
    Q_OBJECT

public:
    explicit UrlHandoffServer(QObject* parent = nullptr, TriggerPace::Clock clock = {});
    // Listens at `socketPath`, replacing a socket left by a crashed instance.
    bool listen(const std::filesystem::path& socketPath);

    // Next to the single-instance lock file.
    static std::filesystem::path defaultPath();

signals:
    void urlsReceived(const QStringList& urls);
    // A trigger, as triggerArguments() writes it, from the event loop.
    void triggerReceived(const QString& trigger);

private:
    QLocalServer* server_;
    TriggerPace* pace_;
};

// The arguments that are absolute URLs (scheme and host or path), in order.
QStringList urlArguments(const QStringList& arguments);

// The triggers among the arguments, in order: "--menu" (the action menu),
// "--settings" (the settings window, for desktops with no tray), and
// "--run N" for N from 1 to 9 (the N-th template), also written "--run=N".
// Anything else is left out.
QStringList triggerArguments(const QStringList& arguments);
// N of a "--run N" trigger; nothing for any other text.
std::optional<int> runTriggerNumber(const QString& trigger);
inline const QString kMenuTrigger = QStringLiteral("--menu");
inline const QString kSettingsTrigger = QStringLiteral("--settings");

// Hands `urls` (URLs and triggers) to the running instance; false when none listens, the one
// listening is another user's (nothing is written to it), or it did not take
// them within `timeoutMs`.
bool sendUrlsToRunningInstance(const QStringList& urls, const std::filesystem::path& socketPath,
                               int timeoutMs = 2000);

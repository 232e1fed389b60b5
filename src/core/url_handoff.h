#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <filesystem>

class QLocalServer;

// URLs opened with the application (the sign-in redirect) reach the running
// instance over a local socket in the user's runtime folder: a second start
// hands them over and exits.
class UrlHandoffServer : public QObject {
    Q_OBJECT

public:
    explicit UrlHandoffServer(QObject* parent = nullptr);
    // Listens at `socketPath`, replacing a socket left by a crashed instance.
    bool listen(const std::filesystem::path& socketPath);

    // Next to the single-instance lock file.
    static std::filesystem::path defaultPath();

signals:
    void urlsReceived(const QStringList& urls);

private:
    QLocalServer* server_;
};

// The arguments that are absolute URLs (scheme and host or path), in order.
QStringList urlArguments(const QStringList& arguments);

// Hands `urls` to the running instance; false when none listens, the one
// listening is another user's (nothing is written to it), or it did not take
// them within `timeoutMs`.
bool sendUrlsToRunningInstance(const QStringList& urls, const std::filesystem::path& socketPath,
                               int timeoutMs = 2000);

/*
 * Carries lines from a second start to the running instance over a local socket: the server sorts
 * each read's lines into URLs, emitted together, and triggers, passed through TriggerPace. The
 * argument parsers here are shared by both sides, so a trigger is sent in the same form the server
 * accepts. The sender checks the listener's user id before writing anything.
 */
#include "core/url_handoff.h"

#include "core/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QUrl>

#include <sys/socket.h>
#include <unistd.h>

namespace {
// One URL per line; a line longer than this is not a sign-in redirect.
constexpr qint64 kMaxLine = 16 * 1024;
}  // namespace

UrlHandoffServer::UrlHandoffServer(QObject* parent, TriggerPace::Clock clock)
    : QObject(parent),
      server_(new QLocalServer(this)),
      pace_(new TriggerPace(std::move(clock), this)) {
    // UserAccessOption limits the socket file's permissions to the user running the server.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(pace_, &TriggerPace::triggerReady, this, &UrlHandoffServer::triggerReceived);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                QStringList lines;
                while (socket->canReadLine()) {
                    // trimmed drops the newline and surrounding blanks, and blank lines are
                    // skipped.
                    const QString line = QString::fromUtf8(socket->readLine(kMaxLine)).trimmed();
                    if (!line.isEmpty()) {
                        lines << line;
                    }
                }
                // More than kMaxLine bytes still without a newline mean an over-long line is
                // building up; the connection is cut instead of buffering it.
                if (socket->bytesAvailable() > kMaxLine) {
                    socket->abort();
                }
                if (const QStringList urls = urlArguments(lines); !urls.isEmpty()) {
                    emit urlsReceived(urls);
                }
                for (const QString& line : lines) {
                    // One line is one trigger: "--run 1 --run 2" is none.
                    if (triggerArguments(line.split(' ')) == QStringList{line}) {
                        pace_->offer(line);
                    }
                }
            });
        }
    });
}

std::filesystem::path UrlHandoffServer::defaultPath() {
    std::filesystem::path lock = InstanceLock::defaultPath();
    return lock.replace_extension(".urls");
}

bool UrlHandoffServer::listen(const std::filesystem::path& socketPath) {
    // Only the instance that holds the lock gets here, so a socket file that
    // exists was left by a crashed instance.
    QLocalServer::removeServer(QString::fromStdString(socketPath.string()));
    return server_->listen(QString::fromStdString(socketPath.string()));
}

QStringList urlArguments(const QStringList& arguments) {
    QStringList urls;
    for (const QString& argument : arguments) {
        const QUrl url(argument, QUrl::StrictMode);
        if (url.isValid() && !url.scheme().isEmpty() && !url.isLocalFile() &&
            argument.contains(':') && !url.isRelative()) {
            urls << argument;
        }
    }
    return urls;
}

QStringList triggerArguments(const QStringList& arguments) {
    QStringList triggers;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == kMenuTrigger || argument == kSettingsTrigger) {
            triggers << argument;
            continue;
        }
        QString number;
        // A "--run" given as the last argument has no number and is skipped.
        if (argument == QStringLiteral("--run") && i + 1 < arguments.size()) {
            number = arguments[++i];
        } else if (argument.startsWith(QStringLiteral("--run="))) {
            // 6 is the length of "--run=".
            number = argument.mid(6);
        } else {
            continue;
        }
        // One digit only: "0", "10" and "a" give no trigger.
        if (number.size() == 1 && number[0] >= '1' && number[0] <= '9') {
            triggers << QStringLiteral("--run ") + number;
        }
    }
    return triggers;
}

std::optional<int> runTriggerNumber(const QString& trigger) {
    // 7 is "--run " plus one digit.
    if (trigger.size() == 7 && trigger.startsWith(QStringLiteral("--run ")) && trigger[6] >= '1' &&
        trigger[6] <= '9') {
        return trigger[6].digitValue();
    }
    return std::nullopt;
}

bool sendUrlsToRunningInstance(const QStringList& urls, const std::filesystem::path& socketPath,
                               int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(socketPath.string()));
    if (!socket.waitForConnected(timeoutMs)) {
        return false;
    }
    // A sign-in redirect carries a code: only an instance of this same user gets it.
    struct ucred peer {};
    socklen_t size = sizeof(peer);
    // SO_PEERCRED gives the credentials of the process at the other end of the Unix socket, here
    // the listener.
    if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                     &size) != 0 ||
        peer.uid != ::getuid()) {
        socket.abort();
        return false;
    }
    for (const QString& url : urls) {
        // The newline ends each entry, as the server reads it line by line.
        socket.write(url.toUtf8() + '\n');
    }
    const bool written = socket.waitForBytesWritten(timeoutMs);
    socket.disconnectFromServer();
    // disconnectFromServer may return while data is still pending, so the close is waited for.
    if (socket.state() != QLocalSocket::UnconnectedState) {
        socket.waitForDisconnected(timeoutMs);
    }
    // The result reflects only whether the writes went out within the time, not whether the close
    // finished.
    return written;
}

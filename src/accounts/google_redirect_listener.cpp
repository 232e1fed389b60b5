#include "accounts/google_redirect_listener.h"

#include "core/log.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {

// A request head larger than this is no browser redirect.
constexpr qsizetype kMaxHeadSize = 16 * 1024;

// How long an answered tab may take to read its page before the connection goes.
constexpr int kAnswerGraceMs = 10'000;

// The text is HTML-escaped before it goes into the page.
QByteArray page(const QString& text) {
    return QStringLiteral(
               "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\">"
               "<title>QuilloAI</title></head>\n<body><p>%1</p></body></html>\n")
        .arg(text.toHtmlEscaped())
        .toUtf8();
}

QString signedInText() {
    return QStringLiteral("Вход выполнен, можно закрыть вкладку");
}

QString failedText() {
    return QStringLiteral("Не удалось войти. Вернитесь в QuilloAI и попробуйте ещё раз.");
}

}  // namespace

GoogleRedirectListener::GoogleRedirectListener(QByteArray state, Limits limits, QObject* parent)
    : QObject(parent), state_(std::move(state)), limits_(limits), server_(new QTcpServer(this)) {
    connect(server_, &QTcpServer::newConnection, this, &GoogleRedirectListener::accept);
}

GoogleRedirectListener::~GoogleRedirectListener() {
    close();
}

bool GoogleRedirectListener::listen() {
    return server_->listen(QHostAddress::LocalHost, 0);
}

quint16 GoogleRedirectListener::port() const {
    return server_->serverPort();
}

// Drains every pending connection, since one newConnection signal may stand for several.
void GoogleRedirectListener::accept() {
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        if (heads_.size() >= limits_.maxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        heads_.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { forget(socket); });
        // A connection that keeps silent loses its place.
        QTimer::singleShot(limits_.readTimeout, socket, [this, socket] {
            if (heads_.contains(socket)) {
                socket->disconnect(this);
                heads_.remove(socket);
                socket->abort();
                socket->deleteLater();
            }
        });
        // Read at once, since the request may already be buffered before readyRead is connected.
        read(socket);
    }
}

// The head may arrive in pieces, e.g. "GET /?state=" and then "…\r\n\r\n"; each piece is appended
// until the blank line shows up.
void GoogleRedirectListener::read(QTcpSocket* socket) {
    const auto it = heads_.find(socket);
    if (it == heads_.end()) {
        return;  // already answered
    }
    it->append(socket->readAll());
    const qsizetype end = it->indexOf("\r\n\r\n");
    if (end < 0) {
        // The size is checked only while no blank line has arrived, so a head that grows past 16
        // KiB without ending gets a 431 and its connection is closed.
        if (it->size() > kMaxHeadSize) {
            reply(socket, 431, "Request Header Fields Too Large",
                  QStringLiteral("Слишком длинный запрос"));
        }
        return;
    }
    // Bytes after the blank line (a body) are ignored; erasing the entry marks the connection as
    // answered for later reads.
    const QByteArray head = it->left(end);
    heads_.erase(it);
    handleRequest(socket, head);
}

void GoogleRedirectListener::handleRequest(QTcpSocket* socket, const QByteArray& head) {
    // "GET /?state=…&code=… HTTP/1.1"; the rest of the head does not matter.
    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    if (requestLine.size() != 3 || requestLine[0] != "GET") {
        reply(socket, 405, "Method Not Allowed", QStringLiteral("Неверный запрос"));
        return;
    }
    const QByteArray& target = requestLine[1];
    const qsizetype question = target.indexOf('?');
    const QByteArray path = question < 0 ? target : target.left(question);
    // The raw bytes stay percent-encoded here; each value is decoded when it is looked up.
    const QUrlQuery query(question < 0 ? QString() : QString::fromLatin1(target.mid(question + 1)));
    const bool isRedirect = path == "/" && (query.hasQueryItem(QStringLiteral("code")) ||
                                            query.hasQueryItem(QStringLiteral("error")));
    // Once the redirect is taken, a second one with the right state also gets a 404.
    if (!isRedirect || redirectTaken_) {
        reply(socket, 404, "Not Found", QStringLiteral("Не найдено"));
        return;
    }
    if (query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded).toUtf8() != state_) {
        reply(socket, 400, "Bad Request", QStringLiteral("Ответ не относится к этому входу"));
        return;
    }
    // One redirect per sign-in: nothing more is accepted.
    redirectTaken_ = true;
    redirect_ = socket;
    // Closing the server stops new connections; connections already accepted keep being read until
    // close().
    server_->close();
    emit redirectReceived(query);
}

void GoogleRedirectListener::answer(bool signedIn) {
    if (redirect_) {
        reply(redirect_, 200, "OK", signedIn ? signedInText() : failedText());
    }
    close();
}

// reply() clears redirect_, so after answer() the destructor's close() sends no second page.
void GoogleRedirectListener::close() {
    server_->close();
    if (redirect_) {
        reply(redirect_, 200, "OK", failedText());
    }
    // Connections that never sent a whole request (a browser's preconnects).
    const QList<QTcpSocket*> idle = heads_.keys();
    heads_.clear();
    for (QTcpSocket* socket : idle) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

// Removing the socket from heads_ and redirect_ first means later calls of read(), answer() or
// close() skip it.
void GoogleRedirectListener::reply(QTcpSocket* socket, int status, const QByteArray& reason,
                                   const QString& text) {
    heads_.remove(socket);
    if (socket == redirect_) {
        redirect_ = nullptr;
    }
    const QByteArray body = page(text);
    QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    response += "Content-Type: text/html; charset=utf-8\r\n";
    response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    response += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    response += body;
    // The connection outlives this listener until the page is sent.
    socket->disconnect(this);
    // Without a parent the socket is not deleted with the server or the listener; it frees itself
    // on disconnect, or when the 10-second grace runs out.
    socket->setParent(nullptr);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kAnswerGraceMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->write(response);
    // disconnectFromHost() waits for the written bytes to be sent before closing.
    socket->disconnectFromHost();
}

void GoogleRedirectListener::forget(QTcpSocket* socket) {
    heads_.remove(socket);
    socket->deleteLater();
}

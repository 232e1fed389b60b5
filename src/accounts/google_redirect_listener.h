#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QUrlQuery>

#include <chrono>

class QTcpServer;
class QTcpSocket;

// The loopback HTTP server that receives the browser's redirect after Google's
// consent page: 127.0.0.1 on a free port, for one sign-in. A GET of "/" that
// carries `code` or `error` and this sign-in's state is the redirect; it is
// reported once and its browser tab waits for answer(). One with another
// state (a stray page, a local program guessing) gets a 400, any other
// request (the tab's favicon, a stray path) a 404; neither changes anything.
// Every answer closes its connection. Connections beyond the limit are
// closed at once, and one that has not sent its request within the read
// time-out is dropped, so idle ones cannot hold the port.
class GoogleRedirectListener : public QObject {
    Q_OBJECT

public:
    struct Limits {
        int maxConnections = 4;
        std::chrono::milliseconds readTimeout = std::chrono::seconds(10);
    };

    GoogleRedirectListener(QByteArray state, Limits limits, QObject* parent = nullptr);
    ~GoogleRedirectListener() override;

    // Starts listening; false when no loopback port could be bound.
    bool listen();
    quint16 port() const;

    // Answers the redirect's tab with the outcome page, then closes.
    void answer(bool signedIn);
    // Stops listening and drops every connection; a waiting tab gets the failure page.
    void close();

signals:
    // The query of the redirect (values fully decoded by the receiver).
    void redirectReceived(const QUrlQuery& query);

private:
    void accept();
    void read(QTcpSocket* socket);
    void handleRequest(QTcpSocket* socket, const QByteArray& head);
    void reply(QTcpSocket* socket, int status, const QByteArray& reason, const QString& text);
    void forget(QTcpSocket* socket);

    QByteArray state_;
    Limits limits_;
    QTcpServer* server_;
    QHash<QTcpSocket*, QByteArray> heads_;  // request bytes read so far, per connection
    QPointer<QTcpSocket> redirect_;         // the tab waiting for answer()
    bool redirectTaken_ = false;
};

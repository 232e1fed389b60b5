#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QUrlQuery>

class QTcpServer;
class QTcpSocket;

// The loopback HTTP server that receives the browser's redirect after Google's
// consent page: 127.0.0.1 on a free port, for one sign-in. A GET of "/" that
// carries `code` or `error` is the redirect; it is reported once and its
// browser tab waits for answer(). Any other request (the tab's favicon, a
// stray path) gets a 404 and changes nothing. Every answer closes its
// connection.
class GoogleRedirectListener : public QObject {
    Q_OBJECT

public:
    explicit GoogleRedirectListener(QObject* parent = nullptr);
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

    QTcpServer* server_;
    QHash<QTcpSocket*, QByteArray> heads_;  // request bytes read so far, per connection
    QPointer<QTcpSocket> redirect_;         // the tab waiting for answer()
    bool redirectTaken_ = false;
};

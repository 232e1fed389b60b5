#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

namespace platform::wayland {

// The desktop portal's service, its object, and what a method that answers
// later through a Request object hands back.
inline const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");

// One call of a portal method that answers through a Request object: the
// Response signal is subscribed to before the call goes out (its path is
// known from the handle token we choose), so an answer cannot be missed.
// `answer` runs once, on the main thread: the portal's response code (0 for
// success, 1 cancelled by the user, 2 otherwise) and its results; a call the
// portal refused answers 2 with the error's text under "error". Nothing is
// called once `context` is gone.
class PortalRequest final : public QObject {
    Q_OBJECT
public:
    using Answer = std::function<void(uint response, const QVariantMap& results)>;

    // Calls `method` of `interface` with `arguments`, then the options map
    // (`options` with our handle token added). `Wait::ForReply` waits for the
    // method's reply (not for the Response, which comes from the event loop
    // as always): for the first call at start-up, see PortalKeyboard::create.
    enum class Wait { No, ForReply };
    static void call(const QDBusConnection& bus, const QString& interface, const QString& method,
                     const QVariantList& arguments, QVariantMap options, QObject* context,
                     Answer answer, Wait wait = Wait::No);

    // A token no other request or session of this process has used.
    static QString uniqueToken(const QString& prefix);

private Q_SLOTS:
    void onResponse(uint response, const QVariantMap& results);

private:
    PortalRequest(const QDBusConnection& bus, QString path, QObject* context, Answer answer);
    void finish(uint response, const QVariantMap& results);

    QDBusConnection bus_;
    QString path_;
    Answer answer_;
    bool finished_ = false;
};

}  // namespace platform::wayland

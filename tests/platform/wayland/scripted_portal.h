#pragma once

#include <QDBusVirtualObject>
#include <QProcess>
#include <QString>
#include <QThread>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A desktop portal with GlobalShortcuts on a private D-Bus bus of its own
// (a real dbus-daemon), answering as the portal does: CreateSession and
// BindShortcuts answer through Request objects' Response signals, and
// Activated is sent when the test presses a shortcut. It runs on a thread of
// its own, so the client's calls that wait for a reply are answered. It
// records every BindShortcuts (and the set a CreateSession carries): the
// shortcut ids with their preferred triggers.
class ScriptedPortal {
public:
    // Starts the bus and the portal on it; the bus's address is address().
    ScriptedPortal();
    ~ScriptedPortal();
    ScriptedPortal(const ScriptedPortal&) = delete;
    ScriptedPortal& operator=(const ScriptedPortal&) = delete;

    const QString& address() const { return address_; }
    bool started() const { return started_; }

    // The shortcuts of the last BindShortcuts, id to preferred trigger.
    std::map<std::string, std::string> bound() const;
    // The shortcuts the last CreateSession carried in its options.
    std::map<std::string, std::string> createdWith() const;
    int bindCalls() const;
    // Sends Activated for `id` of the last session, with `timestamp`.
    void activate(const std::string& id, qulonglong timestamp);

private:
    class Service;
    QProcess bus_;
    QString address_;
    bool started_ = false;
    QThread thread_;
    QObject* context_ = nullptr;  // lives on thread_, as does the service
    Service* service_ = nullptr;
};

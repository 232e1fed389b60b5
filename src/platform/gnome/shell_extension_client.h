#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QVariantList>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace platform::gnome {

// The window with the keyboard focus, as the shell describes it.
struct ShellWindow {
    quint64 id = 0;
    QString wmClass;
    QString appId;
    QString title;
    int pid = 0;
    bool isWayland = false;
};

// The application's side of QuilloAI's GNOME Shell extension
// (extension/ai.quillo.QuilloAI.Shell1.xml). The extension answers only the
// owner of the application's bus name, so the client takes that name first.
// Every call is asynchronous: its answer comes to `done` on the main thread,
// as nothing when the call failed (no extension, refused, gone); `done` is
// dropped with the client. Main thread only.
class ShellExtensionClient final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kAppName = "ai.quillo.QuilloAI";

    explicit ShellExtensionClient(QDBusConnection bus, QObject* parent = nullptr);

    // Takes the application's name on the bus; false (and why) when another
    // connection holds it.
    bool ownAppName(QString* error);

    enum class Selection { primary, clipboard };

    void version(std::function<void(std::optional<uint>)> done);
    void readText(Selection selection, std::function<void(std::optional<QString>)> done);
    void writeClipboard(const QString& text, std::function<void(bool)> done);
    // X keysyms, pressed in order and released in reverse.
    void pressKeys(const std::vector<uint32_t>& keysyms, std::function<void(bool)> done);
    void focusedWindow(std::function<void(std::optional<ShellWindow>)> done);
    void activateWindow(quint64 id, std::function<void(bool)> done);
    void pointer(std::function<void(std::optional<QPoint>)> done);
    // `accelerator` as GTK writes it ("<Control><Alt><Super>space").
    void bindKey(const QString& name, const QString& accelerator, std::function<void(bool)> done);
    void unbindKey(const QString& name, std::function<void(bool)> done);
    // A window of this process, by its title; where its frame ended up.
    void placeWindow(const QString& title, QPoint topLeft,
                     std::function<void(std::optional<QPoint>)> done);

signals:
    void keyPressed(const QString& name);

private:
    using Reply = std::function<void(const std::optional<QVariantList>&)>;
    void call(const QString& method, const QVariantList& args, int answers, Reply reply);
    // A call answering one boolean.
    void callForFlag(const QString& method, const QVariantList& args,
                     std::function<void(bool)> done);

    QDBusConnection bus_;
};

}  // namespace platform::gnome

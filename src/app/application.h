#pragma once

#include <QObject>
#include <QStringList>

#include <memory>

class Accounts;
class ActionMenu;
class ApiKeyCache;
class ChatClient;
class CommandTriggers;
class DesktopNotices;
class DeploymentConfig;
class HotkeyCapture;
class HotkeyRegistry;
class SettingsStore;
class StatusItem;
class TemplateList;
class TransformPipeline;
class SettingsWindow;
class UrlHandoffServer;
class Windows;

namespace platform {
class DesktopServices;
class MenuSurface;
class TextTransfer;
}  // namespace platform

// The running program: builds each subsystem on the given desktop, connects
// them, and runs launch and termination in their order.
class Application : public QObject {
    Q_OBJECT

public:
    struct Services {
        platform::DesktopServices& desktop;
        SettingsStore& defaults;
        ChatClient& chat;
        const DeploymentConfig& deployment;
        ApiKeyCache& apiKeys;
        // Sign-in; none: the account buttons say it is not available.
        Accounts* accounts = nullptr;
        // Where the desktop shows the action menu itself (a Wayland layer
        // surface); none: the menu pops up as a window.
        platform::MenuSurface* menuSurface = nullptr;
    };

    explicit Application(Services services, QObject* parent = nullptr);
    ~Application() override;

    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    void quit();
    // URLs the desktop opened with the application (the sign-in redirect),
    // in order, to the sign-in; nothing is logged.
    void openURLs(const QStringList& urls);
    // A trigger from the command line of a start ("--menu": the main
    // hotkey's action menu; "--run N": action hotkey N; "--settings": the
    // settings window), for desktops where the user binds keys to commands
    // or has no tray.
    void runTrigger(const QString& trigger);
    // What a second start hands over the socket: URLs to openURLs, triggers
    // to runTrigger.
    void acceptHandoff(UrlHandoffServer& handoff);

    TemplateList& templates() { return *templates_; }
    HotkeyRegistry& hotkeys() { return *hotkeys_; }
    StatusItem& statusItem() { return *statusItem_; }
    ActionMenu& actionMenu() { return *actionMenu_; }
    TransformPipeline& pipeline() { return *pipeline_; }
    HotkeyCapture& hotkeyCapture() { return *hotkeyCapture_; }
    Windows& windows() { return *windows_; }
    DesktopNotices& notices() { return *notices_; }

private:
    void configureFirebase();
    void connectAccountControls(SettingsWindow& window);
    void ensureAccessibilityPermission();
    void ensureInputMonitoringPermission();
    void tellWhatTheDesktopLacks();

    Services services_;
    std::unique_ptr<TemplateList> templates_;
    std::unique_ptr<HotkeyRegistry> hotkeys_;
    std::unique_ptr<CommandTriggers> triggers_;
    std::unique_ptr<StatusItem> statusItem_;
    std::unique_ptr<ActionMenu> actionMenu_;
    std::unique_ptr<platform::TextTransfer> transfer_;
    std::unique_ptr<TransformPipeline> pipeline_;
    std::unique_ptr<HotkeyCapture> hotkeyCapture_;
    std::unique_ptr<Windows> windows_;
    std::unique_ptr<DesktopNotices> notices_;
};

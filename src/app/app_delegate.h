#pragma once

#include "platform/desktop_services.h"
#include "templates/query_item.h"

#include <QObject>
#include <QPointer>
#include <QRectF>

#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ApiKeyStore;
class DeploymentConfig;
class ChatClient;
class ChatResult;
class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSystemTrayIcon;
class QTabBar;
class QTableView;
class QWidget;
class SettingsStore;

// The one state record of the running program and its controller. Created
// once by main and kept for the life of the process; every field is read and
// written on the main thread only. Each subsystem implements its operations
// in its own folder (templates/, transform/, ui/, accounts/).
class AppDelegate : public QObject {
    Q_OBJECT

public:
    AppDelegate(platform::DesktopServices& desktop, SettingsStore& defaults, ApiKeyStore& apiKeys,
                QObject* parent = nullptr);
    ~AppDelegate() override;

    // --- Prompt templates (templates/templates.cpp)
    static std::vector<QueryItem> defaultQueries();
    void loadQueriesIfNeeded();
    void saveQueryItems(bool updateMenu);
    void addQuery();
    void deleteQuery();
    void updateSelectedQueryTitle(const std::string& title);
    void updateSelectedQueryBody(const std::string& body);

    // --- Menus (templates/action_menu.cpp)
    void rebuildActionMenu();

    // --- Launch and termination (app/launch.cpp)
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    void quit();
    void ensureAccessibilityPermission();
    void ensureInputMonitoringPermission();

    // --- Accounts (accounts/sign_in.cpp)
    void configureFirebase();
    // URLs opened with the application: each goes to the Google sign-in client.
    void openURLs(const std::vector<std::string>& urls);
    const DeploymentConfig* deploymentConfig = nullptr;
    std::function<bool(const std::string&)> googleSignInURLHandler;

    // --- Status item and main menu (templates/status_menu.cpp)
    void setupMainMenu();
    void setupStatusItem();
    // Gives one of QuilloAI's windows the main menu's shortcuts (Ctrl+Q).
    void attachMainMenu(QWidget& window);
    QPointer<QMenu> statusMenu;
    std::vector<QAction*> mainMenuActions;

    // --- Global hotkeys (templates/global_hotkeys.cpp)
    struct HotkeyConfig {
        std::uint32_t keyCode;
        std::uint32_t modifiers;
    };
    void setupHotKey();
    HotkeyConfig currentHotkeyConfig() const;
    void registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers);
    void setupActionHotKeys();
    // At termination: the main hotkey and every registered action hotkey.
    void unregisterHotKeys();

    // --- Transform pipeline (transform/)
    static constexpr int kCopyTimeoutMs = 800;
    static constexpr int kDeltaFlushMs = 50;
    void performTransform(const std::string& query, const std::string& menuTitle);
    void scheduleDeltaFlush();
    void flushPendingDelta();
    void showSpinner();
    void updateSpinnerPosition();
    void hideSpinner();
    void showActionMenu();
    void handleMenuItem(QAction* entry);
    void handleQueryAction(long long index);

    // Answers come from here; set before the first transform.
    ChatClient* chatClient = nullptr;
    // Pops the action menu up at the pointer and returns the chosen entry, or
    // null when dismissed. Replaceable so tests can choose.
    std::function<QAction*(QMenu&, platform::Point)> actionMenuPopup;

    platform::DesktopServices& desktop;
    ApiKeyStore& apiKeys;

    // Settings
    SettingsStore& defaults;

    // Status bar and menus
    QPointer<QSystemTrayIcon> statusItem;
    QMenu* const actionMenu;  // created here, never replaced

    // Hotkeys
    std::optional<platform::HotKeyRef> hotKeyRef;
    std::array<std::optional<platform::HotKeyRef>, 9> actionHotKeyRefs{};
    const platform::HotKeyID hotKeyID;
    const std::array<platform::HotKeyID, 9> actionHotKeyIDs;

    // Hotkey capture
    QPointer<QLabel> hotkeyValueLabel;
    QPointer<QPushButton> hotkeyButton;
    std::optional<platform::KeyMonitors::MonitorId> hotkeyMonitor;
    bool isRecordingHotkey = false;

    // Windows
    QPointer<QWidget> settingsWindow;
    QPointer<QWidget> aboutWindow;

    // Settings window
    QPointer<QLineEdit> apiKeyField;
    QPointer<QLabel> apiKeyLabel;
    QPointer<QLineEdit> modelField;
    QPointer<QLabel> modelLabel;
    QPointer<QCheckBox> priorityCheckbox;
    QPointer<QCheckBox> streamingPasteCheckbox;
    QPointer<QRadioButton> providerOpenAIRadio;
    QPointer<QRadioButton> providerQuilloRadio;
    QPointer<QRadioButton> quilloMadridRadio;
    QPointer<QRadioButton> quilloHelsinkiRadio;
    QPointer<QTabBar> settingsTabControl;
    QPointer<QWidget> generalSettingsContainer;
    QPointer<QWidget> querySettingsContainer;

    // Templates
    std::vector<QueryItem> queryItems;

    // Template editor
    std::optional<std::size_t> selectedQueryIndex;
    QPointer<QTableView> queryTableView;
    QPointer<QLineEdit> queryTitleField;
    QPointer<QPlainTextEdit> queryBodyView;
    QPointer<QPushButton> addQueryButton;
    QPointer<QPushButton> deleteQueryButton;

    // Accounts
    std::optional<std::uint64_t> authStateListener;
    std::optional<std::string> currentUser;
    std::optional<std::string> currentNonce;
    QPointer<QLabel> authTitleLabel;
    QPointer<QPushButton> googleSignInButton;
    QPointer<QPushButton> appleSignInButton;
    QPointer<QLabel> authEmailLabel;
    QPointer<QPushButton> authSignOutButton;

    // Transform
    std::optional<platform::RunningApp> previousApp;
    std::optional<std::string> preCopiedText;
    std::optional<std::string> waitingRequestToken;
    std::string waitingStreamText;

    // Streaming paste
    bool streamingPasteActive = false;
    std::string pendingDeltaBuffer;
    std::string leadingWhitespaceBuffer;
    long streamedPasteCharCount = 0;
    std::optional<platform::Clock::TimerId> deltaFlushTimer;

    // Wait spinner
    QPointer<QWidget> spinnerWindow;
    QPointer<QWidget> spinnerIndicator;

private:
    void runHotKeyAction(std::uint32_t number);

    // Pipeline steps never interleave (transform/pipeline_steps.cpp).
    class PipelineScope {
    public:
        explicit PipelineScope(AppDelegate& owner);
        ~PipelineScope();
        PipelineScope(const PipelineScope&) = delete;
        PipelineScope& operator=(const PipelineScope&) = delete;

    private:
        AppDelegate& owner_;
    };
    void runPipelineStep(std::function<void()> step);
    void scheduleDeferredSteps();
    void runDeferredSteps();
    int pipelineDepth_ = 0;
    std::deque<std::function<void()>> deferredSteps_;
    bool deferredStepsScheduled_ = false;

    struct TransformClock;
    std::string stamp(const TransformClock& clock);
    std::string networkStamp(const TransformClock& clock);
    std::optional<std::string> captureText(const TransformClock& clock);
    void receiveDelta(const std::string& token, const TransformClock& clock,
                      const std::string& piece);
    void completeTransform(const std::string& token, const TransformClock& clock, bool stream,
                           const ChatResult& result);
    void returnToPreviousApp(const TransformClock& clock, const std::string& purpose, int pauseMs);
    QAction* popUpMenuAtPointer(QMenu& menu, platform::Point pointer);
    // The primary screen in Qt's coordinates: where desktop coordinates start.
    QRectF primaryScreenGeometry();
    // Clipboard writes wait until the target fetched the last pasted text.
    void writePasteboard(const std::string& text);
    void clearPasteboard();
    void pasteText(const std::string& text);
    bool pasteAwaitingFetch = false;

signals:
    // The action menu's entries were replaced.
    void actionMenuRebuilt();
    // The status menu's "Настройки" and "О QuilloAI" entries.
    void settingsWindowRequested();
    void aboutWindowRequested();
};

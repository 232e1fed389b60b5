/*
 * Creates the program's subsystems from the injected services, each taking references to those
 * built before it, then connects them with signals. Hotkeys and command triggers ask the transform
 * pipeline for the action menu or for a template; the pipeline asks the action menu to pop up, and
 * the menu reports the chosen template back. The status item, the triggers and the settings window
 * reach the windows and accounts. Accounts are optional, and every account step checks
 * services_.accounts first. applicationDidFinishLaunching runs the launch sequence, and
 * applicationWillTerminate undoes the hotkey and auth-listener setup.
 */
#include "app/application.h"

#include "accounts/accounts.h"
#include "core/deployment_config.h"
#include "core/log.h"
#include "core/url_handoff.h"
#include "hotkeys/command_triggers.h"
#include "hotkeys/hotkey_capture.h"
#include "hotkeys/hotkey_registry.h"
#include "platform/desktop_services.h"
#include "platform/text_transfer.h"
#include "providers/chat_client.h"
#include "templates/template_list.h"
#include "transform/transform_pipeline.h"
#include "tray/action_menu.h"
#include "tray/desktop_notices.h"
#include "tray/status_item.h"
#include "ui/windows.h"

#include <QCoreApplication>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

namespace {

// How long a tray may take to appear after the application (both start
// with the session) before its absence is told.
constexpr int kTrayGraceMs = 5000;

}  // namespace

// Later members dereference earlier ones (*templates_, *transfer_, *hotkeys_, *hotkeyCapture_).
// C++ initialises members in declaration order, so this relies on them being declared in the same
// order as listed here.
Application::Application(Services services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      templates_(std::make_unique<TemplateList>(services_.defaults)),
      hotkeys_(std::make_unique<HotkeyRegistry>(services_.desktop, services_.defaults)),
      triggers_(std::make_unique<CommandTriggers>()),
      statusItem_(std::make_unique<StatusItem>()),
      actionMenu_(
          std::make_unique<ActionMenu>(*templates_, services_.desktop, services_.menuSurface)),
      transfer_(std::make_unique<platform::TextTransfer>(services_.desktop, services_.desktop)),
      pipeline_(std::make_unique<TransformPipeline>(
          TransformPipeline::Desktop{*transfer_, services_.desktop, services_.desktop,
                                     services_.desktop, services_.desktop},
          services_.defaults, *templates_, services_.chat)),
      hotkeyCapture_(std::make_unique<HotkeyCapture>(services_.desktop, services_.desktop,
                                                     services_.desktop, *hotkeys_)),
      windows_(std::make_unique<Windows>(
          SettingsWindow::Services{services_.defaults, services_.apiKeys, *templates_,
                                   *hotkeyCapture_},
          QCoreApplication::applicationVersion(),
          [this](QWidget& window) { statusItem_->attachMainMenu(window); })),
      notices_(std::make_unique<DesktopNotices>(
          services_.defaults, [this](const QString& title, const QString& body) {
              // Returns false when there is no icon, the icon is hidden or no tray exists,
              // reporting that the notice was not shown.
              QSystemTrayIcon* icon = statusItem_->statusItem();
              if (!icon || !icon->isVisible() || !QSystemTrayIcon::isSystemTrayAvailable()) {
                  return false;
              }
              icon->showMessage(title, body, QSystemTrayIcon::Information, 0);
              return true;
          })) {
    // Any change to the template titles rebuilds the action menu.
    connect(templates_.get(), &TemplateList::menuTitlesChanged, actionMenu_.get(),
            &ActionMenu::rebuildActionMenu);

    connect(hotkeys_.get(), &HotkeyRegistry::menuRequested, pipeline_.get(),
            &TransformPipeline::showActionMenu);
    connect(hotkeys_.get(), &HotkeyRegistry::templateRequested, pipeline_.get(),
            &TransformPipeline::handleQueryAction);
    connect(triggers_.get(), &CommandTriggers::menuRequested, pipeline_.get(),
            &TransformPipeline::showActionMenu);
    connect(triggers_.get(), &CommandTriggers::templateRequested, pipeline_.get(),
            &TransformPipeline::handleQueryAction);
    connect(triggers_.get(), &CommandTriggers::settingsRequested, windows_.get(),
            &Windows::showSettings);
    connect(pipeline_.get(), &TransformPipeline::actionMenuRequested, actionMenu_.get(),
            &ActionMenu::popUp);
    connect(actionMenu_.get(), &ActionMenu::templateChosen, pipeline_.get(),
            &TransformPipeline::handleMenuItem);
    connect(statusItem_.get(), &StatusItem::quitRequested, this, &Application::quit);
    connect(statusItem_.get(), &StatusItem::cancelRequestRequested, pipeline_.get(),
            &TransformPipeline::cancelRequest);
    // Alerts are normally audible only; a notice is shown only when the desktop reports the beep
    // cannot be heard.
    connect(pipeline_.get(), &TransformPipeline::userAlerted, this,
            [this](const std::string& what) {
                // Where the beep is not heard, the user would not know.
                if (!services_.desktop.beepHeard()) {
                    notices_->tell(QString::fromStdString(what));
                }
            });
    connect(pipeline_.get(), &TransformPipeline::requestInFlightChanged, statusItem_.get(),
            &StatusItem::showRequestInFlight);
    connect(statusItem_.get(), &StatusItem::settingsWindowRequested, windows_.get(),
            &Windows::showSettings);
    connect(statusItem_.get(), &StatusItem::aboutWindowRequested, windows_.get(),
            &Windows::showAbout);
    // Each newly built settings window gets the account controls connected again.
    connect(windows_.get(), &Windows::settingsWindowBuilt, this,
            [this](SettingsWindow& window) { connectAccountControls(window); });
    if (services_.accounts) {
        connect(services_.accounts, &Accounts::signOutFailed, this,
                [this](const QString& text) { notices_->tell(text); });
    }
}

Application::~Application() = default;

// Without accounts, the window's account buttons are disabled and nothing is connected.
void Application::connectAccountControls(SettingsWindow& window) {
    Accounts* accounts = services_.accounts;
    if (!accounts) {
        window.setAccountActionsAvailable(false);
        return;
    }
    connect(&window, &SettingsWindow::signInWithGoogleRequested, accounts,
            &Accounts::signInWithGoogle);
    connect(&window, &SettingsWindow::signInWithAppleRequested, accounts,
            &Accounts::signInWithApple);
    connect(&window, &SettingsWindow::signOutRequested, accounts, &Accounts::signOut);
    connect(accounts, &Accounts::accountShown, &window, &SettingsWindow::showAccount);
    window.setAppleSignInAvailable(accounts->appleSignInAvailable());
    // Called after accountShown is connected, so the current account state reaches this window at
    // once.
    accounts->updateAuthUI();
}

// Account setup and permission checks run before the tray appears; templates are loaded before the
// action menu is built, and the stored hotkey is registered before the action hotkeys.
void Application::applicationDidFinishLaunching() {
    log("Приложение запущено");
    log("Путь бандла: " + QCoreApplication::applicationDirPath().toStdString());
    const QString executable = QCoreApplication::applicationFilePath();
    log("Исполняемый файл: " +
        (executable.isEmpty() ? std::string("неизвестно") : executable.toStdString()));
    configureFirebase();
    if (services_.accounts) {
        services_.accounts->configureGoogleSignInKeychain();
    }
    ensureAccessibilityPermission();
    ensureInputMonitoringPermission();
    statusItem_->setupMainMenu();
    statusItem_->setupStatusItem();
    if (services_.accounts) {
        services_.accounts->startAuthStateListener();
    }
    templates_->loadQueriesIfNeeded();
    log("Настройка меню действий");
    actionMenu_->rebuildActionMenu();
    log("Настройка горячей клавиши");
    const HotkeyRegistry::HotkeyConfig hotkey = hotkeys_->currentHotkeyConfig();
    hotkeys_->registerHotkey(hotkey.keyCode, hotkey.modifiers);
    hotkeys_->setupActionHotkeys();
    // Connection warm-up for the chat provider runs last.
    tellWhatTheDesktopLacks();
    services_.chat.warmupOpenAI();
}

// Each notice carries its own key for tellOnce.
void Application::tellWhatTheDesktopLacks() {
    if (!services_.desktop.globalHotkeysAvailable()) {
        notices_->tellOnce(
            "bindCommands",
            "На этом рабочем столе приложения не назначают себе горячие клавиши. "
            "Назначьте клавиши в настройках рабочего стола командам "
            "«quilloai --menu» (меню действий) и «quilloai --run 1» … «quilloai --run 9» "
            "(шаблоны по номерам).");
    }
    // HotkeysUnbound gets the hotkey notice; any other refusal is treated as the desktop refusing
    // synthetic key presses.
    services_.desktop.setRefusalHandler([this](platform::Refusal refusal) {
        if (refusal == platform::Refusal::HotkeysUnbound) {
            notices_->tellOnce(
                "hotkeysUnbound",
                "Рабочий стол назначил не все горячие клавиши QuilloAI. Назначьте их в "
                "настройках комбинаций клавиш рабочего стола (QuilloAI) или назначьте клавиши "
                "командам «quilloai --menu» (меню действий) и «quilloai --run 1» … "
                "«quilloai --run 9» (шаблоны по номерам).");
        } else {
            notices_->tellOnce(
                "keysRefused",
                "Рабочий стол не разрешил QuilloAI нажимать клавиши, поэтому ответы не "
                "вставляются сами: каждый ответ остаётся в буфере обмена. Разрешите "
                "управление вводом, когда рабочий стол спросит об этом при следующем запуске "
                "QuilloAI.");
        }
    });
    // Waits kTrayGraceMs (5000 ms) before checking, so a tray that starts slightly later than the
    // application is not reported missing.
    QTimer::singleShot(kTrayGraceMs, this, [this] {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            notices_->tellOnce("noTray",
                               "На панели рабочего стола нет области значков (трея), и значка "
                               "QuilloAI не видно. Настройки открывает команда "
                               "«quilloai --settings».");
        }
    });
}

// With accounts present, the whole check is delegated to them; otherwise only an empty client id
// is logged.
void Application::configureFirebase() {
    if (services_.accounts) {
        services_.accounts->configureFirebase();
        return;
    }
    // The Google client id is deployment data; without it Google sign-in
    // cannot start, and nothing else depends on it at launch.
    if (services_.deployment.value(DeploymentConfig::googleClientID).empty()) {
        logError("Firebase: отсутствует clientID");
    }
}

// Only logs the state; nothing is requested here.
void Application::ensureAccessibilityPermission() {
    log(std::string("Доступность (универсальный доступ) разрешена: ") +
        (services_.desktop.accessibilityTrusted() ? "true" : "false"));
}

// Input monitoring is requested only when not already allowed, and the answer is logged.
void Application::ensureInputMonitoringPermission() {
    const bool allowed = services_.desktop.inputMonitoringAllowed();
    log(std::string("Предпроверка мониторинга ввода: ") + (allowed ? "true" : "false"));
    if (!allowed) {
        log(std::string("Запрос мониторинга ввода: ") +
            (services_.desktop.requestInputMonitoring() ? "true" : "false"));
    }
}

void Application::applicationWillTerminate() {
    log("Приложение завершает работу");
    if (services_.accounts) {
        services_.accounts->stopAuthStateListener();
    }
    hotkeys_->unregisterHotkeys();
}

// URLs are ignored when there are no accounts; otherwise each string is parsed into a QUrl and
// passed on one at a time.
void Application::openURLs(const QStringList& urls) {
    if (!services_.accounts) {
        return;
    }
    for (const QString& url : urls) {
        services_.accounts->handleOpenedURL(QUrl(url));
    }
}

void Application::runTrigger(const QString& trigger) {
    triggers_->run(trigger);
}

// A handoff server forwards URLs and triggers from other launches of the program into this
// instance.
void Application::acceptHandoff(UrlHandoffServer& handoff) {
    connect(&handoff, &UrlHandoffServer::urlsReceived, this, &Application::openURLs);
    connect(&handoff, &UrlHandoffServer::triggerReceived, triggers_.get(), &CommandTriggers::run);
}

void Application::quit() {
    log("Выбран выход");
    QCoreApplication::quit();
}

#include "accounts/accounts.h"
#include "accounts/firebase_auth.h"
#include "app/application.h"
#include "core/api_key_cache.h"
#include "core/api_key_store.h"
#include "core/deployment_config.h"
#include "core/keyring.h"
#include "core/keyring_secret.h"
#include "core/keyring_watch.h"
#include "core/log.h"
#include "core/settings_keys.h"
#include "core/settings_store.h"
#include "core/single_instance.h"
#include "core/url_handoff.h"
#include "platform/wayland/wayland_desktop.h"
#include "platform/x11/display_check.h"
#include "platform/x11/x11_desktop.h"
#include "providers/api_key_source.h"
#include "providers/chat_client.h"
#include "providers/http_transport.h"
#include "tray/desktop_notices.h"

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <optional>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    (void)::write(signalPipe[1], &byte, 1);
}

// SIGTERM (the session ending) and SIGINT quit through the event loop, so
// termination runs as for the "Завершить" entry.
void quitOnTerminationSignals(QCoreApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte;
        (void)::read(signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// The desktop back ends. Wayland where the compositor offers what the
// Wayland back end needs (data-control, and a virtual keyboard or the desktop
// portal's RemoteDesktop for keys: sway, KWin);
// else X11, which under a Wayland session is XWayland.
enum class Backend { Wayland, X11 };

// `waylandRefused`: a Wayland session whose compositor lacks what the
// Wayland back end needs, so that only XWayland windows are reached.
std::optional<Backend> chooseBackend(bool& waylandRefused) {
    std::string whyNot;
    waylandRefused = false;
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        if (platform::wayland::WaylandDesktop::available(&whyNot)) {
            return Backend::Wayland;
        }
        waylandRefused = true;
        logWarning("Рабочий стол Wayland не подходит: " + whyNot + ", пробую X11");
    }
    if (!platform::x11::displayReachable({}, &whyNot)) {
        logError("Нет доступа к рабочему столу X11: " + whyNot);
        return std::nullopt;
    }
    return Backend::X11;
}

// The chosen back end, once Qt runs; nothing (and a log line) when it fails.
// The portal's restore token (keys on KWin) is kept in the keyring item
// `restoreToken`; one an earlier version left in `settings` moves there. A Wayland
// desktop that cannot be opened after all (the portal refused or is missing)
// leaves XWayland, as a refused one does: `waylandRefused` says so.
// `menuSurface`: where the desktop shows the action menu itself, if it does.
std::unique_ptr<platform::DesktopServices> openDesktop(Backend backend, SettingsStore& settings,
                                                       KeyringSecret& restoreToken,
                                                       bool& waylandRefused,
                                                       platform::MenuSurface*& menuSurface) {
    std::string whyNot;
    if (backend == Backend::Wayland) {
        platform::wayland::RestoreTokenStore tokens{
            [&settings, &restoreToken](std::function<void(const std::string&)> done) {
                restoreToken.moveFromSettings(settings, settings::remoteDesktopRestoreToken.name);
                restoreToken.read([done = std::move(done)](const std::string& token) {
                    QMetaObject::invokeMethod(
                        QCoreApplication::instance(), [done, token] { done(token); },
                        Qt::QueuedConnection);
                });
            },
            [&restoreToken](const std::string& token) { restoreToken.write(token); }};
        std::unique_ptr<platform::wayland::WaylandDesktop> desktop =
            platform::wayland::WaylandDesktop::create(&whyNot, std::move(tokens));
        if (!desktop) {
            logWarning("Нет доступа к рабочему столу Wayland: " + whyNot + ", пробую X11");
            waylandRefused = true;
            return openDesktop(Backend::X11, settings, restoreToken, waylandRefused, menuSurface);
        }
        log("Рабочий стол: Wayland");
        for (const std::string& line : desktop->meansReport()) {
            log(line);
        }
        menuSurface = desktop->menuSurface();
        return desktop;
    }
    std::unique_ptr<platform::x11::X11Desktop> desktop = platform::x11::X11Desktop::create(&whyNot);
    if (!desktop) {
        logError("Нет доступа к рабочему столу X11: " + whyNot);
    }
    return desktop;
}

// How long a start that found no desktop waits for the notification
// service's answer before it exits.
constexpr int kNoDesktopNoticeBoundMs = 5000;

// Started from a terminal, the log on its standard error is read there.
bool startedFromTerminal() {
    return ::isatty(STDIN_FILENO) || ::isatty(STDERR_FILENO);
}

// A start that found no desktop to work on ends with status 1; the log says
// why. Started from a menu entry, at login or by a key binding, nobody reads
// that log: a desktop notification says it too, and the start ends once the
// notification service has answered, or after a bound.
int exitWithoutDesktop(int& argc, char** argv) {
    if (startedFromTerminal()) {
        return EXIT_FAILURE;
    }
    std::optional<QCoreApplication> own;
    if (!QCoreApplication::instance()) {
        own.emplace(argc, argv);
    }
    const QString body = QStringLiteral(
        "QuilloAI не запущен: нет рабочего стола, с которым он работает (сеанс X11 или "
        "композитор Wayland с wlr-data-control, как sway и KDE Plasma). Причина записана в "
        "системный журнал.");
    log("Уведомление: " + body.toStdString());
    QObject context;
    const bool sent = sendNotification(body, -1, &context, [](std::optional<std::string> error) {
        if (error) {
            logWarning("Уведомление не показано: " + *error);
        }
        QCoreApplication::exit(EXIT_FAILURE);
    });
    if (!sent) {
        log("Уведомление не показано: нет сеансовой шины D-Bus");
        return EXIT_FAILURE;
    }
    QTimer::singleShot(kNoDesktopNoticeBoundMs, &context, [] {
        log("Уведомление не показано: служба уведомлений не ответила");
        QCoreApplication::exit(EXIT_FAILURE);
    });
    QCoreApplication::exec();
    return EXIT_FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
    // The API key and the user's tokens will be in memory: no core file of them.
    const struct rlimit noCore { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &noCore);
    log("Главный модуль: запуск");
    // The lock and the hand-off socket live there: a folder another user
    // made would let them hold our lock and read our sign-in redirects.
    std::string unsafe;
    if (!InstanceLock::runtimeFolder(&unsafe)) {
        logError("Папка сеанса не годится: " + unsafe +
                 ". Задайте XDG_RUNTIME_DIR или удалите папку");
        return EXIT_FAILURE;
    }
    std::optional<InstanceLock> instance = InstanceLock::acquire(InstanceLock::defaultPath());
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    const QStringList triggers = triggerArguments(arguments);
    if (!instance) {
        // A URL opened with the application (the sign-in redirect) and a
        // trigger ("--menu", "--run N") go to the running instance.
        const QStringList handed = urlArguments(arguments) + triggers;
        bool handedOver = true;
        if (!handed.isEmpty()) {
            QCoreApplication handoff(argc, argv);
            handedOver = sendUrlsToRunningInstance(handed, UrlHandoffServer::defaultPath());
        }
        log("Другой экземпляр уже запущен, выходим");
        if (!handedOver && !triggers.isEmpty()) {
            logError("Не удалось передать команду запущенному экземпляру");
            return EXIT_FAILURE;
        }
        return EXIT_SUCCESS;
    }

    bool waylandRefused = false;
    const std::optional<Backend> backend = chooseBackend(waylandRefused);
    if (!backend) {
        return exitWithoutDesktop(argc, argv);
    }
    if (*backend == Backend::X11) {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    } else {
        // Our windows on Wayland, or through XWayland without the plugin.
        ::setenv("QT_QPA_PLATFORM", "wayland;xcb", 0);
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("QuilloAI");
    QApplication::setApplicationVersion(QUILLOAI_VERSION);
    QGuiApplication::setDesktopFileName(QStringLiteral(QUILLOAI_DESKTOP_ID));
    QApplication::setQuitOnLastWindowClosed(false);

    SettingsStore defaults(SettingsStore::defaultPath());
    const Keyring keyring(QUILLOAI_APP_ID);
    // Read only once the event loop runs, after the line below.
    KeyringSecret restoreToken(keyring, "wayland.remoteDesktopRestoreToken",
                               "QuilloAI: токен восстановления сеанса RemoteDesktop",
                               "токен восстановления сеанса RemoteDesktop");
    platform::MenuSurface* menuSurface = nullptr;
    const std::unique_ptr<platform::DesktopServices> desktop =
        openDesktop(*backend, defaults, restoreToken, waylandRefused, menuSurface);
    // Nobody else may read our memory (ptrace, /proc/PID/mem) once secrets
    // come into it, from the keyring below. Not before the desktop is open:
    // the desktop portal (keys on KWin) tells who calls it from our
    // /proc/PID/root, which a process that is not dumpable closes to it.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (!desktop) {
        return exitWithoutDesktop(argc, argv);
    }
    // A restore token left in the settings file by an earlier version (which
    // backups and dotfile repositories copy) moves into the keyring, whatever
    // the desktop.
    restoreToken.moveFromSettings(defaults, settings::remoteDesktopRestoreToken.name);

    ApiKeyStore apiKeys(defaults, keyring);
    ApiKeyCache apiKeyCache(apiKeys);
    CachedApiKeySource apiKeySource(apiKeyCache);
    const DeploymentConfig deployment = DeploymentConfig::load();
    HttpTransport transport;
    // The signed-in user, kept in the keyring across restarts; the hosted
    // service's requests carry its ID token.
    FirebaseAuth firebase(transport, FirebaseAuth::Options::fromDeployment(deployment));
    ChatClient chatClient(defaults, apiKeySource, transport, &firebase,
                          ProviderEndpoints::fromDeployment(deployment));
    GoogleOAuth::Options google = Accounts::googleOptions(deployment);
    google.keyringService = QUILLOAI_APP_ID;
    Accounts accounts(firebase, std::move(google));

    // A key stored by another program (secret-tool) is read again at once; so
    // are the key and the signed-in user when the keyring is unlocked or
    // starts after the program.
    const KeyringWatch keyringWatch([&apiKeyCache, &firebase] {
        apiKeyCache.refresh();
        firebase.keyringChanged();
    });

    Application application(
        {*desktop, defaults, chatClient, deployment, apiKeyCache, &accounts, menuSurface});
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &application,
                     [&application] { application.applicationWillTerminate(); });
    quitOnTerminationSignals(app);
    UrlHandoffServer handoff;
    handoff.listen(UrlHandoffServer::defaultPath());
    application.acceptHandoff(handoff);
    QTimer::singleShot(0, &application, [&application, arguments, triggers, waylandRefused] {
        application.applicationDidFinishLaunching();
        if (waylandRefused) {
            application.notices().tellOnce(
                "xwaylandOnly",
                "Этот рабочий стол Wayland не даёт приложениям читать выделенный текст и "
                "вводить клавиши: QuilloAI работает только с окнами XWayland.");
        }
        application.openURLs(urlArguments(arguments));
        for (const QString& trigger : triggers) {
            application.runTrigger(trigger);
        }
    });
    return QApplication::exec();
}

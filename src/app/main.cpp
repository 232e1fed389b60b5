#include "core/api_key_store.h"
#include "app/app_delegate.h"
#include "core/deployment_config.h"
#include "core/keyring.h"
#include "core/log.h"
#include "core/settings_store.h"
#include "core/single_instance.h"
#include "core/url_handoff.h"
#include "platform/x11/x11_desktop.h"
#include "providers/chat_client.h"
#include "providers/http_transport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <optional>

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

int handOverToRunningInstance(int argc, char** argv) {
    log("Другой экземпляр уже запущен, выходим");
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    const QStringList urls = urlArguments(arguments);
    if (!urls.isEmpty()) {
        QCoreApplication core(argc, argv);
        sendUrlsToRunningInstance(urls, UrlHandoffServer::defaultPath());
    }
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    log("Главный модуль: запуск");
    std::optional<InstanceLock> instance = InstanceLock::acquire(InstanceLock::defaultPath());
    if (!instance) {
        return handOverToRunningInstance(argc, argv);
    }

    // The desktop back end speaks X11; under a Wayland session that is XWayland.
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication app(argc, argv);
    QApplication::setApplicationName("QuilloAI");
    QApplication::setApplicationVersion(QUILLOAI_VERSION);
    QApplication::setQuitOnLastWindowClosed(false);

    std::string whyNot;
    std::unique_ptr<platform::x11::X11Desktop> desktop = platform::x11::X11Desktop::create(&whyNot);
    if (!desktop) {
        log("Нет доступа к рабочему столу X11: " + whyNot);
        return EXIT_FAILURE;
    }

    SettingsStore defaults(SettingsStore::defaultPath());
    const Keyring keyring(QUILLOAI_APP_ID);
    ApiKeyStore apiKeys(defaults, keyring);
    const DeploymentConfig deployment = DeploymentConfig::load();
    HttpTransport transport;
    ChatClient chatClient(defaults, apiKeys, transport, nullptr,
                          ProviderEndpoints::fromDeployment(deployment));

    {
        AppDelegate delegate(*desktop, defaults, apiKeys);
        delegate.chatClient = &chatClient;
        delegate.deploymentConfig = &deployment;

        UrlHandoffServer handoff;
        handoff.listen(UrlHandoffServer::defaultPath());
        QObject::connect(&handoff, &UrlHandoffServer::urlsReceived, &delegate,
                         [&delegate](const QStringList& urls) {
                             std::vector<std::string> list;
                             for (const QString& url : urls) {
                                 list.push_back(url.toStdString());
                             }
                             delegate.openURLs(list);
                         });

        QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate,
                         [&delegate] { delegate.applicationWillTerminate(); });
        quitOnTerminationSignals(app);
        QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
        const int status = QApplication::exec();
        return status;
    }
}

/*
 * Launch and termination steps of AppDelegate: launch logs where the program runs, checks desktop
 * permissions, sets up the menus, status item and hotkeys, then warms up the chat client if there
 * is one. Termination unregisters the hotkeys.
 */
#include "app/app_delegate.h"
#include "core/log.h"

#include "providers/chat_client.h"

#include <QCoreApplication>
#include <QMenu>

void AppDelegate::applicationDidFinishLaunching() {
    log("Приложение запущено");
    log("Путь бандла: " + QCoreApplication::applicationDirPath().toStdString());
    const QString executable = QCoreApplication::applicationFilePath();
    log("Исполняемый файл: " +
        (executable.isEmpty() ? std::string("неизвестно") : executable.toStdString()));
    configureFirebase();
    ensureAccessibilityPermission();
    ensureInputMonitoringPermission();
    setupMainMenu();
    setupStatusItem();
    loadQueriesIfNeeded();
    log("Настройка меню действий");
    // Built after loadQueriesIfNeeded has run.
    rebuildActionMenu();
    log("Настройка горячей клавиши");
    setupHotKey();
    const HotkeyConfig hotkey = currentHotkeyConfig();
    // Registers whatever currentHotkeyConfig returns after setupHotKey has run.
    registerHotKey(hotkey.keyCode, hotkey.modifiers);
    setupActionHotKeys();
    // Without a chat client, launch finishes without the warm-up.
    if (chatClient != nullptr) {
        chatClient->warmupOpenAI();
    }
}

// Only logs whether access is trusted; nothing is requested.
void AppDelegate::ensureAccessibilityPermission() {
    log(std::string("Доступность (универсальный доступ) разрешена: ") +
        (desktop.accessibilityTrusted() ? "true" : "false"));
}

void AppDelegate::ensureInputMonitoringPermission() {
    const bool allowed = desktop.inputMonitoringAllowed();
    log(std::string("Предпроверка мониторинга ввода: ") + (allowed ? "true" : "false"));
    // Asks the desktop only when the pre-check says no, and logs its answer.
    if (!allowed) {
        log(std::string("Запрос мониторинга ввода: ") +
            (desktop.requestInputMonitoring() ? "true" : "false"));
    }
}

void AppDelegate::applicationWillTerminate() {
    log("Приложение завершает работу");
    unregisterHotKeys();
}

void AppDelegate::quit() {
    log("Выбран выход");
    QCoreApplication::quit();
}

#include "app/app_delegate.h"
#include "app/log.h"

#include <QCoreApplication>
#include <QMenu>

void AppDelegate::ensureAccessibilityPermission() {
    log(std::string("Доступность (универсальный доступ) разрешена: ") +
        (desktop.accessibilityTrusted() ? "true" : "false"));
}

void AppDelegate::ensureInputMonitoringPermission() {
    const bool allowed = desktop.inputMonitoringAllowed();
    log(std::string("Предпроверка мониторинга ввода: ") + (allowed ? "true" : "false"));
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

#include "app/log.h"
#include "app/single_instance.h"

#include <QApplication>

#include <cstdlib>
#include <optional>

int main(int argc, char** argv) {
    log("Главный модуль: запуск");
    std::optional<InstanceLock> instance = InstanceLock::acquire(InstanceLock::defaultPath());
    if (!instance) {
        log("Другой экземпляр уже запущен, выходим");
        return EXIT_SUCCESS;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName("QuilloAI");
    QApplication::setQuitOnLastWindowClosed(false);
    return QApplication::exec();
}

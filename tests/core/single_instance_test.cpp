#include "core/single_instance.h"
#include "support/temp_dir.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>

namespace {

TEST(SingleInstance, SecondStartLogsTwoLinesAndExitsZero) {
    TempDir runtime;
    const std::optional<InstanceLock> first =
        InstanceLock::acquire(runtime / (std::string(QUILLOAI_APP_ID) + ".lock"));
    ASSERT_TRUE(first.has_value());

    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.path().string()));
    // No display at all: the second copy must leave before it needs one.
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    environment.insert("QT_QPA_PLATFORM", "xcb");
    second.setProcessEnvironment(environment);
    second.start(QUILLOAI_BINARY, {});
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(second.readAllStandardError().toStdString(),
              "[Snipwell] Главный модуль: запуск\n"
              "[Snipwell] Другой экземпляр уже запущен, выходим\n");
}

TEST(SingleInstance, OnlyInstanceProceeds) {
    TempDir runtime;
    const auto path = runtime / "app.lock";
    std::optional<InstanceLock> first = InstanceLock::acquire(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(InstanceLock::acquire(path).has_value());
    first.reset();
    EXPECT_TRUE(InstanceLock::acquire(path).has_value());
}

TEST(SingleInstance, CrashedInstanceFreesTheLock) {
    TempDir runtime;
    const auto path = runtime / "app.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::optional<InstanceLock> held = InstanceLock::acquire(path);
        const char byte = held ? 'y' : 'n';
        (void)::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    EXPECT_FALSE(InstanceLock::acquire(path).has_value());

    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(InstanceLock::acquire(path).has_value());
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(SingleInstance, LockFileLivesInTheRuntimeFolder) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string restore = saved != nullptr ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
    EXPECT_EQ(InstanceLock::defaultPath(), "/run/user/1234/" QUILLOAI_APP_ID ".lock");
    ::unsetenv("XDG_RUNTIME_DIR");
    const auto fallback = InstanceLock::defaultPath();
    EXPECT_EQ(fallback.filename(), QUILLOAI_APP_ID ".lock");
    EXPECT_NE(fallback.parent_path().filename().string().find(std::to_string(::getuid())),
              std::string::npos);
    if (saved != nullptr) {
        ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
    }
}

}  // namespace

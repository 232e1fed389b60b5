/*
 * Tests the single-instance guard in two ways: in-process calls to InstanceLock::acquire on a lock
 * file in a TempDir, and real launches of the built binary with a controlled environment.
 * Acquiring succeeds only when no other holder exists. The lock comes back once its holder is
 * destroyed or the holding process is killed. Other tests check where defaultPath puts the file.
 * They also check that runtimeFolder, used when XDG_RUNTIME_DIR is unset, accepts only a private
 * directory of the current user and names each refusal in its error text.
 */
#include "core/single_instance.h"
#include "support/temp_dir.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace {

TEST(SingleInstance, SecondStartLogsTwoLinesAndExitsZero) {
    TempDir runtime;
    // The lock is taken in this process, in the same folder the launched copy will use. The child
    // then finds it taken, and its whole standard error must equal exactly the two log lines.
    const std::optional<InstanceLock> first =
        InstanceLock::acquire(runtime / (std::string(QUILLOAI_APP_ID) + ".lock"));
    ASSERT_TRUE(first.has_value());

    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child builds its lock path from XDG_RUNTIME_DIR, so pointing it at the TempDir makes it
    // compete with the lock held above.
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.path().string()));
    // No display at all: the second copy must leave before it needs one.
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    // Forcing xcb means platform setup cannot succeed without DISPLAY. A normal exit with code 0
    // is therefore only possible if the process quits before reaching that point.
    environment.insert("QT_QPA_PLATFORM", "xcb");
    second.setProcessEnvironment(environment);
    second.start(QUILLOAI_BINARY, {});
    // waitForFinished returns false when the 30000 ms bound runs out, and ASSERT stops the test
    // instead of reading the output of a process still running.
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
    // A second acquire of the same path fails while first is engaged. reset destroys the held
    // lock, after which the same path can be taken again.
    EXPECT_FALSE(InstanceLock::acquire(path).has_value());
    first.reset();
    EXPECT_TRUE(InstanceLock::acquire(path).has_value());
}

TEST(SingleInstance, CrashedInstanceFreesTheLock) {
    TempDir runtime;
    const auto path = runtime / "app.lock";
    // The pipe lets the child report 'y' or 'n' for its acquire, so the parent never checks the
    // lock before the child has tried.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::optional<InstanceLock> held = InstanceLock::acquire(path);
        // The child then blocks in pause until it is killed, so the lock is held only by a live
        // process. The _exit call is not expected to run.
        const char byte = held ? 'y' : 'n';
        (void)::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    // The parent is refused while the child lives. After SIGKILL and waitpid, acquire must
    // succeed, so the lock is released by the process ending without any cleanup code in the
    // child.
    EXPECT_FALSE(InstanceLock::acquire(path).has_value());

    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(InstanceLock::acquire(path).has_value());
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(SingleInstance, LockFileLivesInTheRuntimeFolder) {
    // The old value is copied before it is overwritten, because setenv changes the environment of
    // the whole test process. If it was unset to begin with, it is left unset at the end.
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string restore = saved != nullptr ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
    EXPECT_EQ(InstanceLock::defaultPath(), "/run/user/1234/" QUILLOAI_APP_ID ".lock");
    ::unsetenv("XDG_RUNTIME_DIR");
    // With XDG_RUNTIME_DIR unset, the fallback keeps the same file name, and its parent folder's
    // name contains the numeric user id.
    const auto fallback = InstanceLock::defaultPath();
    EXPECT_EQ(fallback.filename(), QUILLOAI_APP_ID ".lock");
    EXPECT_NE(fallback.parent_path().filename().string().find(std::to_string(::getuid())),
              std::string::npos);
    if (saved != nullptr) {
        ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
    }
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // The constructor records the current value, if any, then sets the variable, or unsets it for
    // a null value. The destructor puts the recorded value back, or unsets the variable when none
    // was recorded.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* saved = std::getenv(name)) {
            saved_ = saved;
        }
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { saved_ ? ::setenv(name_, saved_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Only the pointer is kept, so name must outlive the object; the string literals used here do.
    const char* name_;
    std::optional<std::string> saved_;
};

// Without $XDG_RUNTIME_DIR the folder below the temporary directory is made
// private; one that another user could have made first is refused.
TEST(SingleInstance, TheFallbackRuntimeFolderMustBeOurOwn) {
    // problem is a fragment that must appear in runtimeFolder's error text. needsRoot marks setups
    // that use chown to hand the folder to another owner.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> prepare;
        const char* problem;  // nullptr: accepted
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"absent: made private", [](const auto&) {}, nullptr},
        {"ours and private", [](const auto& f) { ::mkdir(f.c_str(), 0700); }, nullptr},
        {"open to others",
         [](const auto& f) {
             ::mkdir(f.c_str(), 0700);
             ::chmod(f.c_str(), 0777);
         },
         "открыта другим пользователям"},
        {"a link to a private folder",
         [](const auto& f) {
             const auto target = f.parent_path() / "elsewhere";
             ::mkdir(target.c_str(), 0700);
             // The link targets a private folder of our own, so the link itself is the only
             // possible reason for refusal.
             std::filesystem::create_directory_symlink(target, f);
         },
         "символическая ссылка"},
        {"a file", [](const auto& f) { writeFile(f, ""); }, "не папка"},
        {"another user's",
         [](const auto& f) {
             ::mkdir(f.c_str(), 0700);
             (void)::chown(f.c_str(), 65534, 65534);
         },
         "принадлежит другому пользователю", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::getuid() != 0) {
            continue;  // only root can give a folder away
        }
        TempDir tmp;
        // These are declared inside the loop, so each case starts with XDG_RUNTIME_DIR unset and a
        // fresh TMPDIR. Both are restored when the iteration ends.
        const ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
        const ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
        const std::filesystem::path folder = InstanceLock::defaultPath().parent_path();
        // This confirms the fallback folder sits directly under TMPDIR before prepare creates
        // anything, so each case changes the very folder runtimeFolder inspects.
        ASSERT_EQ(folder.parent_path(), tmp.path());
        c.prepare(folder);

        std::string error;
        const std::optional<std::filesystem::path> ready = InstanceLock::runtimeFolder(&error);
        if (c.problem == nullptr) {
            ASSERT_EQ(ready, folder) << error;
            // lstat is used rather than stat, so an accepted folder must be a real directory, not
            // a link, with mode exactly 0700.
            struct stat info {};
            ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 0777, 0700u);
        } else {
            EXPECT_FALSE(ready.has_value());
            EXPECT_NE(error.find(c.problem), std::string::npos) << error;
        }
    }
}

// The whole start refuses such a folder, before it takes any lock.
TEST(SingleInstance, AStartWithAnUnsafeRuntimeFolderIsRefused) {
    TempDir tmp;
    // The name follows the runtime-<uid> pattern under TMPDIR. mkdir's mode is narrowed by the
    // umask, so it is the chmod that makes the folder 0777.
    const std::filesystem::path folder = tmp / ("runtime-" + std::to_string(::getuid()));
    ::mkdir(folder.c_str(), 0777);
    ::chmod(folder.c_str(), 0777);

    QProcess start;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("XDG_RUNTIME_DIR");
    environment.insert("TMPDIR", QString::fromStdString(tmp.path().string()));
    environment.remove("DISPLAY");
    start.setProcessEnvironment(environment);
    start.start(QUILLOAI_BINARY, {});
    ASSERT_TRUE(start.waitForFinished(30000));
    EXPECT_NE(start.exitCode(), 0);
    EXPECT_NE(
        start.readAllStandardError().toStdString().find(
            "Папка сеанса не годится: папка " + folder.string() + " открыта другим пользователям"),
        std::string::npos);
    // No lock file may exist afterwards, which shows the refusal came before any lock was taken.
    EXPECT_FALSE(std::filesystem::exists(folder / (std::string(QUILLOAI_APP_ID) + ".lock")));
}

}  // namespace

/*
 * Tests SettingsStore, which keeps key-value settings in a JSON file. Each value keeps its JSON
 * kind, byte data is stored as an object holding a base64 string, and the file is written with
 * mode 0600 through a temporary that a killed writer may leave and a later start removes. A file
 * that stops parsing is never overwritten: after a timed second reading it is moved aside under a
 * timestamped name and the store starts empty with a warning. If it cannot be moved, the store
 * logs once per reading and refuses writes. Helpers build files at the size and nesting limits,
 * age files, and run a body in a forked process that may not write.
 */
#include "core/settings_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <ctime>
#include <functional>
#include <thread>

namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A settings object whose member "k" holds lists nested so that the whole
// file nests `depth` levels deep.
std::string nestedObject(int depth) {
    // For depth 3 the result is {"k":[[]]}: the object is level one and depth-1 brackets make the
    // rest. depth must be at least 1.
    return R"({"k":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// A valid settings object of exactly `size` bytes.
std::string objectOfSize(std::size_t size) {
    // The frame {"k":""} is 8 bytes, so size 10 gives {"k":"xx"}. size must be at least 8.
    const std::string frame = R"({"k":""})";
    std::string text = R"({"k":")" + std::string(size - frame.size(), 'x') + R"("})";
    return text;
}

// The files in `folder` whose names start with `prefix`.
std::vector<std::filesystem::path> filesStartingWith(const std::filesystem::path& folder,
                                                     const std::string& prefix) {
    // The result is sorted so comparisons between calls do not depend on directory order.
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
            found.push_back(entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// lstat does not follow links, so a link, even a dangling one, counts as present, which
// std::filesystem::exists would not do.
bool existsAsIs(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Runs the event loop (the store's second reading is a timer) until
// `path` is gone, a few times the store's pause at most.
bool waitUntilGone(const std::filesystem::path& path) {
    // The limit is five seconds, after which it returns false and the test fails with its own
    // message.
    return runEventsUntil([&path] { return !existsAsIs(path); }, std::chrono::seconds(5));
}

// Gives `path` a modification and change time `seconds` in the past.
void age(const std::filesystem::path& path, int seconds) {
    // Both entries of times are set, so access and modification time move together.
    // AT_SYMLINK_NOFOLLOW ages a link itself rather than its target.
    const struct timespec then { std::time(nullptr) - seconds, 0 };
    const struct timespec times[2] = {then, then};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The name a file set aside at `when` gets.
std::string asideName(std::time_t when) {
    // Gives defaults.json.corrupt- followed by YYYYMMDD-HHMMSS in local time, matching the
    // set-aside names only if the store formats them the same way.
    std::tm parts{};
    ::localtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
    return std::string("defaults.json.corrupt-") + text;
}

// Runs `body` in a child process that cannot write into `folder` (as root the
// child runs as the user "nobody", whom the folder does not let write) and
// returns whether it returned true.
bool inChildThatCannotWrite(const std::filesystem::path& folder,
                            const std::function<bool()>& body) {
    // Permission bits do not stop root, hence the change of user. The folder is made 0555 before
    // the fork and given back 0700 after the child exits, so the temporary folder can be cleaned
    // up. The child ends with _exit so it does not run the parent's exit handlers or test
    // teardown; status 0 means the user change succeeded and body returned true.
    const bool root = ::geteuid() == 0;
    std::filesystem::permissions(folder, std::filesystem::perms(0555));
    const pid_t child = ::fork();
    if (child == 0) {
        // setgid comes first because after setuid drops root the process may no longer change its
        // group.
        const bool dropped = !root || (::setgid(65534) == 0 && ::setuid(65534) == 0);
        ::_exit(dropped && body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::filesystem::permissions(folder, std::filesystem::perms(0700));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class SettingsStoreTest : public ::testing::Test {
protected:
    // A store whose file holds `object` as it would be written by hand.
    SettingsStore storeWith(const json& object) {
        // The file is written before the store is built, so the constructor reads it.
        writeFile(file_, object.dump());
        return SettingsStore(file_);
    }

    TempDir dir_;
    // The quilloai subfolder is not created by the fixture.
    std::filesystem::path file_ = dir_ / "quilloai" / "defaults.json";
};

// Data is stored as {"data": base64}, so the bytes "[]" appear as W10=. The file's mode must be
// 0600, and a second store reading the same file must get every kind back.
TEST_F(SettingsStoreTest, ValuesKeepTheirKindInTheFile) {
    SettingsStore store(file_);
    ASSERT_TRUE(store.setBool("settings.priority", false));
    ASSERT_TRUE(store.setInteger("settings.hotkeyKeyCode", 49));
    ASSERT_TRUE(store.setString("settings.model", "gpt-4.1-nano"));
    ASSERT_TRUE(store.setData("settings.queries", Bytes{'[', ']'}));

    const json stored = json::parse(readFile(file_));
    EXPECT_EQ(stored, (json{{"settings.priority", false},
                            {"settings.hotkeyKeyCode", 49},
                            {"settings.model", "gpt-4.1-nano"},
                            {"settings.queries", {{"data", "W10="}}}}));
    struct stat info {};
    ASSERT_EQ(::stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    SettingsStore reread(file_);
    EXPECT_EQ(reread.boolValue("settings.priority"), false);
    EXPECT_EQ(reread.uint32Value("settings.hotkeyKeyCode"), 49u);
    EXPECT_EQ(reread.stringValue("settings.model"), "gpt-4.1-nano");
    EXPECT_EQ(reread.dataValue("settings.queries"), (Bytes{'[', ']'}));
}

// Numbers are true when non-zero, so -3 and 0.5 are true. The string cases expect YES, yes, true
// and T to be true and NO, false and on to be false. Integer text, even with leading zeros or
// spaces and a sign, is true when non-zero: 007 and +9 are true, while -0 and the empty string are
// false. Arrays and data objects read as false rather than absent.
TEST_F(SettingsStoreTest, BooleanReadingOfEveryKind) {
    struct Case {
        json stored;
        bool expected;
    };
    const std::vector<Case> cases = {
        {true, true},
        {false, false},
        {1, true},
        {0, false},
        {-3, true},
        {0.5, true},
        {0.0, false},
        {"YES", true},
        {"yes", true},
        {"true", true},
        {"T", true},
        {"NO", false},
        {"false", false},
        {"0", false},
        {"007", true},
        {"  +9", true},
        {"-0", false},
        {"", false},
        {"on", false},
        {json::array(), false},
        {json{{"data", "AQ=="}}, false},
    };
    for (const Case& c : cases) {
        SettingsStore store = storeWith({{"k", c.stored}});
        EXPECT_EQ(store.boolValue("k"), c.expected) << c.stored.dump();
        // contains reports the key whatever kind its value has; only a missing key gives nullopt.
        EXPECT_TRUE(store.contains("k"));
    }
    EXPECT_EQ(storeWith(json::object()).boolValue("k"), std::nullopt);
}

// Numbers are reduced modulo 2^32: -1 gives 4294967295, 2^32+5 gives 5, and 3.9 is truncated to 3.
// Strings, booleans, data objects and null give nullopt even when they look numeric.
TEST_F(SettingsStoreTest, IntegersMustBeNumbersReadAsUnsigned32Bit) {
    struct Case {
        json stored;
        std::optional<std::uint32_t> expected;
    };
    const std::vector<Case> cases = {
        {49, 49u},
        {-1, 4294967295u},
        {4294967296LL + 5, 5u},
        {3.9, 3u},
        {"49", std::nullopt},
        {true, std::nullopt},
        {json{{"data", "MQ=="}}, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(storeWith({{"k", c.stored}}).uint32Value("k"), c.expected) << c.stored.dump();
    }
}

// Data needs an object with a "data" member holding valid base64. AAEC decodes to the bytes 0, 1
// and 2, while %%% or another member name gives nullopt.
TEST_F(SettingsStoreTest, TextsAndDataOnlyFromTheirOwnKind) {
    SettingsStore store = storeWith({{"number", 5},
                                     {"text", "x"},
                                     {"data", {{"data", "AAEC"}}},
                                     {"badData", {{"data", "%%%"}}},
                                     {"notData", {{"bytes", "AAEC"}}}});
    EXPECT_EQ(store.stringValue("number"), std::nullopt);
    EXPECT_EQ(store.stringValue("text"), "x");
    EXPECT_EQ(store.stringValue("data"), std::nullopt);
    EXPECT_EQ(store.dataValue("text"), std::nullopt);
    EXPECT_EQ(store.dataValue("data"), (Bytes{0, 1, 2}));
    EXPECT_EQ(store.dataValue("badData"), std::nullopt);
    EXPECT_EQ(store.dataValue("notData"), std::nullopt);
}

TEST_F(SettingsStoreTest, RemoveDeletesTheKey) {
    SettingsStore store(file_);
    store.setBool("settings.streamingPaste", false);
    ASSERT_TRUE(store.remove("settings.streamingPaste"));
    EXPECT_FALSE(store.contains("settings.streamingPaste"));
    // A second store confirms that the removal reached the file, not only memory.
    EXPECT_FALSE(SettingsStore(file_).contains("settings.streamingPaste"));
}

// Each read sees the file as it is on disk, so a hand edit shows up on the next read. A later
// setBool then merges into the edited content instead of writing back the old "a".
TEST_F(SettingsStoreTest, SeesEditsMadeOnDiskWhileRunning) {
    SettingsStore store(file_);
    store.setString("settings.model", "a");
    EXPECT_EQ(store.stringValue("settings.model"), "a");
    writeFile(file_, R"({"settings.model": "edited by hand"})");
    EXPECT_EQ(store.stringValue("settings.model"), "edited by hand");
    store.setBool("settings.priority", true);
    EXPECT_EQ(SettingsStore(file_).stringValue("settings.model"), "edited by hand");
}

// A file that stops parsing is read again after the pause: meanwhile the
// settings read before stay in use and nothing is written over it; still
// broken and unchanged, it is set aside, once.
TEST_F(SettingsStoreTest, UnreadableFileIsKeptAsideAfterASecondReading) {
    // The capture starts before the store so the first warning is caught.
    LogCapture logs;
    writeFile(file_, R"({"settings.model": "mine"})");
    SettingsStore store(file_);
    EXPECT_EQ(store.stringValue("settings.model"), "mine");
    writeFile(file_, "{ not json");
    // While the file is broken, reads keep the last good values, and a write fails, leaves the
    // bytes untouched and logs one line.
    EXPECT_EQ(store.stringValue("settings.model"), "mine");
    EXPECT_FALSE(store.setString("settings.priority", "x"));
    EXPECT_EQ(readFile(file_), "{ not json");
    EXPECT_THAT(logs.lines(), ElementsAre("Файл настроек сейчас не читается, настройка не "
                                          "сохранена: " +
                                          file_.string()));
    // Cleared so the next check sees only the message about moving the file aside.
    logs.clear();

    // waitUntilGone runs the event loop, which lets the store's timer do the second reading and
    // move the file.
    ASSERT_TRUE(waitUntilGone(file_)) << "never set aside";
    // After the move the store starts empty, and the next write creates a fresh file.
    EXPECT_FALSE(store.contains("settings.model"));
    ASSERT_TRUE(store.setString("settings.model", "m"));

    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path())) {
        if (entry.path().filename().string().rfind("defaults.json.corrupt-", 0) == 0) {
            aside.push_back(entry.path());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0]), "{ not json");
    EXPECT_THAT(logs.lines(), ElementsAre(StartsWith("Файл настроек не читается, отложен как ")));
    EXPECT_EQ(SettingsStore(file_).stringValue("settings.model"), "m");
}

// Whatever stands in place of the settings file, a start reads it without
// hanging, crashing or filling memory; what it cannot use is set aside.
TEST_F(SettingsStoreTest, WhatCannotBeReadIsSetAsideWithoutHarm) {
    // Each case is something the store must refuse without blocking or unbounded reading: a FIFO,
    // a link to an endless device, a folder, and files just over 16 MiB or 64 levels of nesting.
    // The expected aside type shows that links and special files are moved as they are, not
    // copied.
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
        std::filesystem::file_type asideType;
    };
    using Type = std::filesystem::file_type;
    const std::vector<Case> cases = {
        {"a list, not an object", [](const auto& file) { writeFile(file, "[1]"); }, Type::regular},
        {"a pipe", [](const auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         Type::fifo},
        {"a link to /dev/zero",
         [](const auto& file) { std::filesystem::create_symlink("/dev/zero", file); },
         Type::symlink},
        {"a folder", [](const auto& file) { std::filesystem::create_directory(file); },
         Type::directory},
        {"17 MiB", [](const auto& file) { writeFile(file, objectOfSize(17 << 20)); },
         Type::regular},
        {"16 MiB and a byte",
         [](const auto& file) { writeFile(file, objectOfSize((16 << 20) + 1)); }, Type::regular},
        {"nested 100,000 deep", [](const auto& file) { writeFile(file, nestedObject(100'000)); },
         Type::regular},
        {"nested 65 deep", [](const auto& file) { writeFile(file, nestedObject(65)); },
         Type::regular},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder so the single set-aside file it expects is its own.
        const std::filesystem::path file = dir_ / c.name / "defaults.json";
        std::filesystem::create_directories(file.parent_path());
        c.make(file);
        LogCapture logs;

        SettingsStore store(file);
        EXPECT_FALSE(store.contains("k"));
        ASSERT_TRUE(waitUntilGone(file));
        EXPECT_FALSE(store.contains("k"));
        const auto aside = filesStartingWith(file.parent_path(), "defaults.json.corrupt-");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(std::filesystem::symlink_status(aside[0]).type(), c.asideType);
        EXPECT_THAT(logs.lines(),
                    ElementsAre("Файл настроек не читается, отложен как " + aside[0].string()));
        // Set aside and started afresh: a warning, not an error.
        EXPECT_EQ(logs.levelOf(logs.lines().at(0)), LogLevel::warning);

        // After the move a write succeeds, and the file it creates is a regular file even where a
        // link stood.
        ASSERT_TRUE(store.setString("k", "v"));
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
        EXPECT_EQ(SettingsStore(file).stringValue("k"), "v");
    }
}

// Exactly 16 MiB and exactly 64 levels are accepted. The value of k must survive a write of
// another key, and nothing may be logged.
TEST_F(SettingsStoreTest, FilesAtTheLimitsAreRead) {
    struct Case {
        std::string name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"nested 64 deep", nestedObject(64)},
        {"16 MiB", objectOfSize(16 << 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        writeFile(file_, c.text);
        SettingsStore store(file_);
        ASSERT_TRUE(store.contains("k"));
        EXPECT_EQ(json::parse(readFile(file_))["k"], json::parse(c.text)["k"]);
        ASSERT_TRUE(store.setString("other", "x"));
        EXPECT_EQ(json::parse(readFile(file_))["k"], json::parse(c.text)["k"]);
        EXPECT_THAT(logs.lines(), IsEmpty());
    }
}

// Two broken files set aside in the same second keep both, and never replace
// an earlier one.
TEST_F(SettingsStoreTest, EverySetAsideFileGetsItsOwnName) {
    // Set-aside names are filled for each second from one before now to ten after, twelve in all,
    // so any name the store first picks within that window is taken. The sorted contents must then
    // be the twelve earlier files plus both broken ones, showing that none was overwritten.
    std::filesystem::create_directories(file_.parent_path());
    const std::time_t now = std::time(nullptr);
    std::vector<std::filesystem::path> earlier;
    for (std::time_t second = now - 1; second <= now + 10; ++second) {
        earlier.push_back(file_.parent_path() / asideName(second));
        writeFile(earlier.back(), "earlier");
    }
    LogCapture logs;
    for (const char* broken : {"{ first", "{ second"}) {
        writeFile(file_, broken);
        SettingsStore store(file_);
        EXPECT_FALSE(store.contains("k"));
        // Each store must move its broken file before the next one is written.
        ASSERT_TRUE(waitUntilGone(file_)) << broken;
    }

    std::vector<std::string> contents;
    for (const auto& aside : filesStartingWith(file_.parent_path(), "defaults.json.corrupt-")) {
        contents.push_back(readFile(aside));
    }
    std::sort(contents.begin(), contents.end());
    std::vector<std::string> expected(earlier.size(), "earlier");
    expected.insert(expected.end(), {"{ first", "{ second"});
    EXPECT_EQ(contents, expected);
}

TEST_F(SettingsStoreTest, UnreadableFileThatCannotBeSetAsideIsJudgedOnce) {
    writeFile(file_, "{ not json");
    // The file and the temporary folder are made readable by others so the child, possibly running
    // as another user, can read the file but not rename it.
    std::filesystem::permissions(file_, std::filesystem::perms(0644));
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    const bool judgedOnce = inChildThatCannotWrite(file_.parent_path(), [this] {
        LogCapture logs;
        SettingsStore store(file_);
        // No event loop here: the reading after the pause is the next one due.
        const bool judged =
            waitUntil([&] { return !store.contains("settings.model") && !logs.lines().empty(); },
                      std::chrono::seconds(5));
        // The old value must not come back on later reads. The expected log holds the
        // cannot-be-set-aside line exactly twice, one per reading, so the three extra reads must
        // add nothing.
        for (int read = 0; read < 3; ++read) {
            if (!judged || store.contains("settings.model")) {
                return false;
            }
        }
        // With the file in place and unparsable, a write must fail and be logged at error level.
        const bool unwritten = !store.setString("settings.model", "m");
        // Nothing saved is an error in the system log.
        return unwritten &&
               logs.levelOf("Не удалось записать файл настроек: " + file_.string()) ==
                   LogLevel::error &&
               logs.lines() ==
                   std::vector<std::string>{
                       "Файл настроек не читается и не может быть отложен: " + file_.string(),
                       "Файл настроек не читается и не может быть отложен: " + file_.string(),
                       "Не удалось записать файл настроек: " + file_.string()};
    });
    EXPECT_TRUE(judgedOnce);
    // The parent checks that the broken bytes are still there after the child ends.
    EXPECT_EQ(readFile(file_), "{ not json");
}

// A start removes only what an interrupted write of ours left: a name no
// user picks, no writer holding it, nothing changed for a minute. Every
// other file next to the settings is the user's.
TEST_F(SettingsStoreTest, StartRemovesOnlyStaleTemporariesOfOurs) {
    const std::filesystem::path folder = file_.parent_path();
    const std::filesystem::path elsewhere = dir_ / "elsewhere";
    const std::string ours = "defaults.json.quilloai-tmp-";
    writeFile(elsewhere / (ours + "t4rget"), "target");
    writeFile(file_, R"({"k": 1})");
    // These two names are the only ones the start may remove: the prefix followed by exactly six
    // letters or digits, aged past a minute.
    const std::vector<std::string> stale = {ours + "a1B2c3", ours + "ZZZZZZ"};
    // Each kept name differs from the stale pattern in one way: the base name, the suffix length
    // or characters, or a matching name that is locked, a folder, a link, freshly written, or
    // owned by another user when running as root.
    std::vector<std::string> kept = {
        "defaults.json.backup", "defaults.json.bak001",
        "defaults.json.before", "defaults.json.2024q1",
        "defaults.json.a1B2c3", "defaults.json.corrupt-20240102-030405",
        ours + "a1B2c",         ours + "a1B2c3d",
        ours + "a1-2c3",        "other.json.quilloai-tmp-a1B2c3",
        ours + "held00",        ours + "d1r000",
        ours + "l1nk00",        ours + "fresh0",
    };
    for (const auto& name : stale) {
        writeFile(folder / name, "{ half");
        age(folder / name, 120);
    }
    for (const auto& name : kept) {
        if (name == ours + "d1r000") {
            std::filesystem::create_directory(folder / name);
        } else if (name == ours + "l1nk00") {
            std::filesystem::create_symlink(elsewhere / (ours + "t4rget"), folder / name);
        } else {
            writeFile(folder / name, "keep");
        }
        // Only a temporary just written is young: another writer may be at work.
        if (name != ours + "fresh0") {
            age(folder / name, 120);
        }
    }
    // Only root can give a file to another owner, so this case is added only then.
    if (::geteuid() == 0) {
        kept.push_back(ours + "0ther0");
        writeFile(folder / kept.back(), "someone else's");
        ASSERT_EQ(::chown((folder / kept.back()).c_str(), 65534, 65534), 0);
        age(folder / kept.back(), 120);
    }
    // A writer still at work holds its temporary locked.
    const int held = ::open((folder / (ours + "held00")).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    // The store is built while the lock is held; the lock is released only afterwards.
    SettingsStore store(file_);
    ::close(held);
    for (const auto& name : stale) {
        EXPECT_FALSE(existsAsIs(folder / name)) << name;
    }
    for (const auto& name : kept) {
        EXPECT_TRUE(existsAsIs(folder / name)) << name;
    }
    // The link's target must be untouched, so handling the link must not follow it.
    EXPECT_EQ(readFile(elsewhere / (ours + "t4rget")), "target");
    EXPECT_EQ(store.uint32Value("k"), 1u);

    // The store's own writes leave no temporary behind.
    std::vector<std::filesystem::path> before = filesStartingWith(folder, ours);
    ASSERT_TRUE(store.setString("k", "2"));
    // The listing before and after a write must match, so the write leaves no temporary behind.
    EXPECT_EQ(filesStartingWith(folder, ours), before);
}

// A settings file kept elsewhere and linked into place stays linked.
TEST_F(SettingsStoreTest, WritesThroughALinkedFile) {
    // The link is relative and points outside the settings folder.
    const std::filesystem::path target = dir_ / "dotfiles" / "quilloai.json";
    writeFile(target, R"({"settings.model": "kept"})");
    std::filesystem::create_directories(file_.parent_path());
    std::filesystem::create_symlink("../dotfiles/quilloai.json", file_);

    SettingsStore store(file_);
    ASSERT_TRUE(store.setString("settings.quilloRegion", "helsinki"));
    ASSERT_TRUE(std::filesystem::is_symlink(file_));
    EXPECT_EQ(std::filesystem::read_symlink(file_), "../dotfiles/quilloai.json");
    EXPECT_EQ(json::parse(readFile(target)),
              (json{{"settings.model", "kept"}, {"settings.quilloRegion", "helsinki"}}));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The target gets mode 0600, and its folder holds no leftover temporary, so the write replaced
    // the target while the link stayed in place.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_THAT(filesStartingWith(target.parent_path(), "quilloai.json."), ElementsAre());
    EXPECT_EQ(SettingsStore(file_).stringValue("settings.quilloRegion"), "helsinki");
}

// A writer killed at any moment leaves either the old or a new complete file.
TEST_F(SettingsStoreTest, SurvivesACrashMidWrite) {
    SettingsStore(file_).setString("round", "0");
    // A 256 KiB value makes each write take long enough for a kill to land inside it.
    const std::string bulk(256 * 1024, 'q');
    for (int attempt = 0; attempt < 15; ++attempt) {
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        // The child loops until killed and never returns to the test framework. Each tick tells
        // the parent that one full round of two writes has finished.
        if (writer == 0) {
            ::close(progress[0]);
            SettingsStore store(file_);
            for (int round = 1;; ++round) {
                store.setString("bulk", bulk);
                store.setString("round", std::to_string(round));
                const char tick = 't';
                (void)::write(progress[1], &tick, 1);
            }
        }
        ::close(progress[1]);
        // KillOnExit kills and reaps the writer even when an ASSERT inside the block returns
        // early, so no child outlives the attempt.
        struct KillOnExit {
            pid_t pid;
            ~KillOnExit() {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        };
        {
            KillOnExit guard{writer};
            // Let the writer finish a few rounds, then kill it wherever it is.
            char tick;
            // Attempts wait for 1 to 4 ticks in turn, so kills land at different points of the
            // write cycle.
            for (int seen = 0; seen < 1 + attempt % 4; ++seen) {
                ASSERT_EQ(::read(progress[0], &tick, 1), 1);
            }
        }
        ::close(progress[0]);

        // Parsing without exceptions marks a truncated or mixed file as discarded, which fails the
        // attempt.
        const json stored = json::parse(readFile(file_), nullptr, false);
        ASSERT_FALSE(stored.is_discarded()) << "attempt " << attempt;
        ASSERT_TRUE(stored.contains("round"));
        if (stored.contains("bulk")) {
            EXPECT_EQ(stored["bulk"], bulk);
        }
    }
    // What the killed writers left carries our temporaries' name, and a
    // start a minute later removes it.
    const std::string ours = "defaults.json.quilloai-tmp-";
    // Every leftover file must carry the temporary prefix. It is aged two minutes so the restarted
    // store treats it as stale.
    for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name != "defaults.json") {
            EXPECT_EQ(name.rfind(ours, 0), 0u) << name;
            age(entry.path(), 120);
        }
    }
    SettingsStore restarted(file_);
    EXPECT_THAT(filesStartingWith(file_.parent_path(), "defaults.json."), IsEmpty());
}

// Lengths 0 to 39 cover every remainder modulo 3. The byte pattern wraps past 255 in the uint8_t
// cast. A missing pad character or a pad inside the text must give nullopt.
TEST(Base64, RoundTripsEveryLength) {
    Bytes bytes;
    for (int n = 0; n < 40; ++n) {
        EXPECT_EQ(decodeBase64(encodeBase64(bytes)), bytes) << n;
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 200));
    }
    EXPECT_EQ(encodeBase64(Bytes{'M', 'a', 'n'}), "TWFu");
    EXPECT_EQ(encodeBase64(Bytes{'M'}), "TQ==");
    EXPECT_EQ(decodeBase64("TQ="), std::nullopt);
    EXPECT_EQ(decodeBase64("T=Q="), std::nullopt);
}

}  // namespace

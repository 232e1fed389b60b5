// Synthetic keys through the virtual keyboard, typed into real applications:
// foot (a terminal running `cat` into a file) and the Qt test editor.
#include "wayland/wayland_fixture.h"

#include "platform/desktop_services.h"

#include <QDir>
#include <QTemporaryDir>

#include <fstream>
#include <sstream>

namespace {

namespace KeyFlag = platform::KeyFlag;
namespace KeyCode = platform::KeyCode;

constexpr std::uint16_t kH = 4;
constexpr std::uint16_t kI = 34;
constexpr std::uint16_t kA = 0;
constexpr std::uint16_t kReturn = 36;

std::string contentsOf(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class WaylandKeysTest : public WaylandTest {};

TEST_F(WaylandKeysTest, KeyNamesComeFromTheKeymap) {
    struct Case {
        std::uint16_t keyCode;
        const char* name;
    };
    for (const Case& c :
         {Case{KeyCode::C, "C"}, Case{18, "1"}, Case{KeyCode::Space, " "}, Case{50, "`"},
          Case{KeyCode::Escape, ""}, Case{kReturn, ""}, Case{0xFFFF, ""}}) {
        EXPECT_EQ(desktop_->keyName(c.keyCode), c.name) << c.keyCode;
    }
}

// Plain keys, Shift, and the terminal's paste (Ctrl+Shift+V) of our clipboard.
TEST_F(WaylandKeysTest, TypesIntoATerminal) {
    QTemporaryDir folder;
    const std::string file = QDir(folder.path()).filePath("typed").toStdString();
    RunningClient foot({"foot", "--app-id=quillo-foot", "--", "sh", "-c", "cat > " + file});
    ASSERT_TRUE(waitForFrontmost("quillo-foot"));
    // foot reads keys once its shell runs: the file exists then.
    ASSERT_TRUE(runEventsUntil([&] { return QFile::exists(QString::fromStdString(file)); },
                               std::chrono::milliseconds(10000)));

    typeKey(kH);
    typeKey(kI);
    typeKey(kA, KeyFlag::Shift);
    typeKey(kReturn);
    EXPECT_TRUE(runEventsUntil([&] { return contentsOf(file) == "hiA\n"; },
                               std::chrono::milliseconds(10000)))
        << contentsOf(file);

    setClipboard("pasted from us");
    Answer<bool> taken;
    desktop_->waitUntilPasteTaken(1, 5000, taken.callback());
    typeKey(KeyCode::V, KeyFlag::Command | KeyFlag::Shift);
    ASSERT_TRUE(taken.wait(10000));
    EXPECT_TRUE(taken.value());
    typeKey(kReturn);
    EXPECT_TRUE(runEventsUntil([&] { return contentsOf(file) == "hiA\npasted from us\n"; },
                               std::chrono::milliseconds(10000)))
        << contentsOf(file);
}

// Ctrl+V into a Qt application pastes our clipboard; the fetch is seen.
TEST_F(WaylandKeysTest, PastesIntoAQtEditor) {
    TestEditor editor("quillo-qt-editor", clientEnvironment());
    ASSERT_TRUE(waitForFrontmost("quillo-qt-editor"));
    ASSERT_TRUE(editor.waitForActive(10000));

    setClipboard("into Qt");
    Answer<bool> taken;
    desktop_->waitUntilPasteTaken(1, 5000, taken.callback());
    typeKey(KeyCode::V, KeyFlag::Command);
    EXPECT_TRUE(editor.waitForText("into Qt", 10000)) << editor.text();
    ASSERT_TRUE(taken.wait(10000));
    EXPECT_TRUE(taken.value());

    typeKey(kA, KeyFlag::Shift);
    EXPECT_TRUE(editor.waitForText("into QtA", 10000)) << editor.text();
}

}  // namespace

namespace {

// Whether the focused window's title names `file` (an editor shows it once
// the file is loaded: keys before that land in no document).
bool focusedTitleNames(const std::string& file) {
    const auto tree = gSway->message({"-t", "get_tree"});
    if (!tree) {
        return false;
    }
    const auto focused = tree->find("\"focused\": true");
    if (focused == std::string::npos) {
        return false;
    }
    const auto name = tree->find("\"name\": ", focused);
    const auto end = tree->find('\n', name);
    return name != std::string::npos &&
           tree->substr(name, end - name).find(file) != std::string::npos;
}

bool seatHasKeyboard() {
    const auto inputs = gSway->message({"-t", "get_inputs"});
    return inputs && inputs->find("\"type\": \"keyboard\"") != std::string::npos;
}

// GTK 3 editors: a plain key, Shift, a paste (Ctrl+V) and a shortcut (Ctrl+S),
// the file the editor saves showing what it got. The keyboard is made after
// the editor runs, on a seat that had none: the editor binds its keyboard
// only then, and strokes sent before it has are lost (the desktop holds its
// first strokes back for that).
TEST_F(WaylandKeysTest, TypesIntoGtkEditors) {
    struct Case {
        const char* appId;
        std::vector<std::string> command;
    };
    for (const Case& c :
         {Case{"gedit", {"gedit", "--standalone"}}, Case{"mousepad", {"mousepad"}}}) {
        SCOPED_TRACE(c.appId);
        desktop_.reset();
        ASSERT_TRUE(
            runEventsUntil([] { return !seatHasKeyboard(); }, std::chrono::milliseconds(10000)));

        QTemporaryDir folder;
        const std::string file = QDir(folder.path()).filePath("gtk.txt").toStdString();
        { std::ofstream(file) << ""; }
        std::vector<std::string> command{"dbus-run-session", "--"};
        command.insert(command.end(), c.command.begin(), c.command.end());
        command.push_back(file);
        const std::string log = QDir(folder.path()).filePath("editor.log").toStdString();
        RunningClient editor(command, log);
        ASSERT_TRUE(runEventsUntil([&] { return focusedTitleNames("gtk.txt"); },
                                   std::chrono::milliseconds(20000)));

        std::string whyNot;
        desktop_ = platform::wayland::WaylandDesktop::create(&whyNot);
        ASSERT_TRUE(desktop_) << whyNot;
        ASSERT_TRUE(waitForFrontmost(c.appId)) << contentsOf(log);
        typeKey(kH);
        typeKey(kI, KeyFlag::Shift);
        setClipboard(" from the clipboard");
        Answer<bool> taken;
        desktop_->waitUntilPasteTaken(1, 5000, taken.callback());
        typeKey(KeyCode::V, KeyFlag::Command);
        // GTK pastes when the text has come: saving before that saves without it.
        ASSERT_TRUE(taken.wait(10000));
        ASSERT_TRUE(taken.value());
        typeKey(1, KeyFlag::Command);  // S: save
        EXPECT_TRUE(
            runEventsUntil([&] { return contentsOf(file).starts_with("hI from the clipboard"); },
                           std::chrono::milliseconds(10000)))
            << contentsOf(file);
    }
}

}  // namespace

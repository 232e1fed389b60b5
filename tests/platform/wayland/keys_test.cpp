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
    for (const Case& c : {Case{KeyCode::C, "C"}, Case{18, "1"}, Case{KeyCode::Space, " "},
                          Case{50, "`"}, Case{KeyCode::Escape, ""}, Case{kReturn, ""},
                          Case{0xFFFF, ""}}) {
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
    ASSERT_TRUE(waitFor([&] { return QFile::exists(QString::fromStdString(file)); }, 10000));

    typeKey(kH);
    typeKey(kI);
    typeKey(kA, KeyFlag::Shift);
    typeKey(kReturn);
    EXPECT_TRUE(waitFor([&] { return contentsOf(file) == "hiA\n"; }, 10000)) << contentsOf(file);

    setClipboard("pasted from us");
    Answer<bool> taken;
    desktop_->waitUntilPasteTaken(1, 5000, taken.callback());
    typeKey(KeyCode::V, KeyFlag::Command | KeyFlag::Shift);
    ASSERT_TRUE(taken.wait(10000));
    EXPECT_TRUE(taken.value());
    typeKey(kReturn);
    EXPECT_TRUE(waitFor([&] { return contentsOf(file) == "hiA\npasted from us\n"; }, 10000))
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

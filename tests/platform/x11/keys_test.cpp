// Synthetic keys and key names on a real X server, on a US and a Russian layout.
#include "x11/x11_fixture.h"

#include "platform/desktop_services.h"

// xkb.h names a member `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>

namespace {

namespace KeyCode = platform::KeyCode;
namespace KeyFlag = platform::KeyFlag;

class KeysTest : public X11Test {
protected:
    void TearDown() override {
        setLayout("us");
        X11Test::TearDown();
    }

    static void setLayout(const std::string& layouts) {
        ASSERT_EQ(runOnDisplay(gServer->display(), {"setxkbmap", "-layout", layouts}), 0);
    }

    // Copies the editor's whole text through the clipboard.
    std::optional<std::string> copyFrom(TestEditor& editor) {
        editor.selectAll();
        const std::int64_t before = desktop_->changeCount();
        typeKey(KeyCode::C, KeyFlag::Command);
        if (!awaitChange(before, 5000)) {
            return std::nullopt;
        }
        return readClipboard();
    }

    bool pasteInto(const std::string& text) {
        setClipboard(text);
        typeKey(KeyCode::V, KeyFlag::Command);
        return awaitPasteTaken(5000);
    }

    // Maps `keycode` to `keysyms` through the core protocol, as xmodmap does.
    static void remap(RawClient& client, xcb_keycode_t keycode, std::vector<xcb_keysym_t> keysyms) {
        keysyms.resize(2, 0);
        std::free(xcb_request_check(
            client.get(),
            xcb_change_keyboard_mapping_checked(client.get(), 1, keycode, 2, keysyms.data())));
    }

    // The server's whole core keyboard mapping.
    static std::vector<xcb_keysym_t> coreMapping(RawClient& client) {
        const xcb_setup_t* setup = xcb_get_setup(client.get());
        auto* reply = xcb_get_keyboard_mapping_reply(
            client.get(),
            xcb_get_keyboard_mapping(
                client.get(), setup->min_keycode,
                static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
            nullptr);
        std::vector<xcb_keysym_t> syms;
        if (reply) {
            const xcb_keysym_t* data = xcb_get_keyboard_mapping_keysyms(reply);
            syms.assign(data, data + xcb_get_keyboard_mapping_keysyms_length(reply));
        }
        std::free(reply);
        return syms;
    }
};

TEST_F(KeysTest, TypesExactlyTheRequestedModifiersInTheOrderAsked) {
    TestEditor editor("TypingTarget");
    activate(editor);
    // Asked all at once: each waits for the one before.
    std::vector<Answer<platform::StepResult>> typed(4);
    desktop_->postKey(0, 0, typed[0].callback());               // a
    desktop_->postKey(0, KeyFlag::Shift, typed[1].callback());  // A
    desktop_->postKey(18, 0, typed[2].callback());              // 1
    desktop_->postKey(49, 0, typed[3].callback());              // space
    ASSERT_TRUE(typed[3].wait());
    for (const Answer<platform::StepResult>& answer : typed) {
        EXPECT_EQ(answer.calls(), 1);
        EXPECT_TRUE(answer.value()) << answer.value().failure;
    }
    ASSERT_TRUE(editor.waitForText("aA1 ")) << editor.text();
    EXPECT_FALSE(RawClient().anyKeyDown()) << "every key is released";
}

TEST_F(KeysTest, CopyAndPasteMoveTextBothWays) {
    TestEditor editor("CopyPaste");
    activate(editor);
    editor.setText("from the editor");
    EXPECT_EQ(copyFrom(editor), "from the editor");
    editor.setText("");
    ASSERT_TRUE(pasteInto("into the editor"));
    EXPECT_TRUE(editor.waitForText("into the editor")) << editor.text();
}

TEST_F(KeysTest, WaitsUntilTheUserLetsGoOfHeldKeys) {
    TestEditor editor("HeldKeys");
    activate(editor);
    // The user still holds Alt of the hotkey: Ctrl+Alt+V is no paste.
    ASSERT_TRUE(xdotool({"keydown", "alt"}));
    RawClient user;
    ASSERT_TRUE(user.anyKeyDown());
    setClipboard("pasted after release");
    Answer<platform::StepResult> typed;
    desktop_->postKey(KeyCode::V, KeyFlag::Command, typed.callback());
    // The user lets go while the stroke waits; the event loop has not run
    // since it was asked for.
    ASSERT_TRUE(xdotool({"keyup", "alt"}));
    ASSERT_TRUE(typed.wait());
    EXPECT_TRUE(awaitPasteTaken(5000));
    EXPECT_TRUE(editor.waitForText("pasted after release")) << editor.text();
    EXPECT_FALSE(user.anyKeyDown());
}

TEST_F(KeysTest, CopyAndPasteWorkOnALayoutWithoutLatinLetters) {
    setLayout("ru");
    RawClient client;
    const std::vector<xcb_keysym_t> mapping = coreMapping(client);
    TestEditor editor("Cyrillic");
    activate(editor);
    editor.setText("текст");
    EXPECT_EQ(copyFrom(editor), "текст");
    editor.setText("");
    ASSERT_TRUE(pasteInto("вставка"));
    EXPECT_TRUE(editor.waitForText("вставка")) << editor.text();
    EXPECT_NE(coreMapping(client), mapping) << "a spare keycode typed the Latin letters";
    EXPECT_TRUE(runEventsUntil([&] { return coreMapping(client) == mapping; }))
        << "the spare keycode is given back";
}

struct NameCase {
    std::uint16_t keyCode;
    const char* us;
    const char* ru;
};

TEST_F(KeysTest, NamesKeysOnTheActiveLayout) {
    const NameCase cases[] = {
        {0, "A", "Ф"},  {8, "C", "С"},  {41, ";", "Ж"}, {50, "`", "Ё"},
        {18, "1", "1"}, {49, " ", " "}, {36, "", ""},   {48, "", ""},
        {53, "", ""},   {122, "", ""},  {52, "", ""},   {300, "", ""},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(desktop_->keyName(c.keyCode), c.us) << "us, key " << c.keyCode;
    }
    setLayout("ru");
    for (const NameCase& c : cases) {
        EXPECT_EQ(desktop_->keyName(c.keyCode), c.ru) << "ru, key " << c.keyCode;
    }
}

TEST_F(KeysTest, NamesFollowTheLockedLayoutGroup) {
    setLayout("us,ru");
    EXPECT_EQ(desktop_->keyName(8), "C");
    RawClient client;
    xcb_xkb_use_extension_reply_t* use = xcb_xkb_use_extension_reply(
        client.get(), xcb_xkb_use_extension(client.get(), 1, 0), nullptr);
    ASSERT_TRUE(use && use->supported);
    std::free(use);
    xcb_xkb_latch_lock_state(client.get(), XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, XCB_XKB_GROUP_2, 0, 0,
                             0);
    std::free(xcb_get_input_focus_reply(client.get(), xcb_get_input_focus(client.get()), nullptr));
    EXPECT_EQ(desktop_->keyName(8), "С");

    // With the Latin group present but not active, Copy still copies.
    TestEditor editor("SecondGroup");
    activate(editor);
    editor.setText("group two");
    EXPECT_EQ(copyFrom(editor), "group two");
}

// The keymap is read once and kept; what the server announces (a remapped
// keycode, a new layout, a switched group) is seen by the very next key.
TEST_F(KeysTest, AKeymapChangeIsSeenByTheNextKeyWithoutReadingItPerKey) {
    TestEditor editor("Remapped");
    activate(editor);
    RawClient client;
    EXPECT_EQ(desktop_->keyName(0), "A");
    // The first synthetic key switches the server's keyboard to the XTest
    // device, which announces that device's map: read once, as it must be.
    typeKey(0, 0);
    ASSERT_TRUE(editor.waitForText("a")) << editor.text();
    EXPECT_EQ(desktop_->keyName(0), "A");
    const std::uint64_t reads = desktop_->keymapReads();
    for (int i = 0; i < 2; ++i) {
        typeKey(0, 0);
        EXPECT_EQ(desktop_->keyName(11), "B");
    }
    ASSERT_TRUE(editor.waitForText("aaa")) << editor.text();
    EXPECT_EQ(desktop_->keymapReads(), reads) << "keys and names use the map already read";

    // A and B swapped on their keycodes (evdev + 8).
    constexpr xcb_keycode_t kA = 38, kB = 56;
    remap(client, kA, {'b', 'B'});  // Latin-1 keysyms are the characters
    remap(client, kB, {'a', 'A'});
    EXPECT_EQ(desktop_->keyName(0), "B") << "the key at A's place types b now";
    EXPECT_EQ(desktop_->keyName(11), "A");
    // Shortcuts go by symbol: "a" is typed by the key that gives it now.
    typeKey(0, 0);
    typeKey(11, KeyFlag::Shift);
    ASSERT_TRUE(editor.waitForText("aaaaB")) << editor.text();
    const std::uint64_t afterRemap = desktop_->keymapReads();
    EXPECT_GT(afterRemap, reads);
    typeKey(0, 0);
    EXPECT_EQ(desktop_->keyName(0), "B");
    EXPECT_EQ(desktop_->keymapReads(), afterRemap) << "read once per change";

    // A new layout, and back.
    setLayout("ru");
    EXPECT_EQ(desktop_->keyName(0), "Ф");
    setLayout("us");
    EXPECT_EQ(desktop_->keyName(0), "A");
    ASSERT_TRUE(editor.waitForText("aaaaBa")) << editor.text();
}

}  // namespace

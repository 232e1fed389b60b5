/*
 * Helpers shared by the X11 desktop tests: each X11Test builds its own X11Desktop in SetUp and
 * drops it in TearDown, and its clipboard, key and wait helpers pass an Answer's callback to the
 * desktop and block until it is answered. RawClient is a separate xcb connection to the test
 * server that acts as another program, with a hidden input-only window made on first use, through
 * which it takes or reads the clipboard and learns the server time. Its methods read events from
 * its own queue and throw away those they do not want, so an event skipped by one call is gone for
 * the next.
 */
#include "x11/x11_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

// Runs xdotool on the test server's display; true only when it exits with status 0.
bool xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> command{"xdotool"};
    command.insert(command.end(), args.begin(), args.end());
    return runOnDisplay(gServer->display(), command) == 0;
}

// Succeeds only when the desktop reports the activation, the editor says its window is active, and
// frontmostApplication names the editor's window; the last check keeps running the event loop
// until it holds or runEventsUntil gives up.
void X11Test::activate(TestEditor& editor) {
    Answer<bool> activated;
    desktop_->activate(platform::RunningApp{"", editor.pid(), editor.window()},
                       activated.callback());
    ASSERT_TRUE(activated.wait());
    ASSERT_TRUE(activated.value());
    ASSERT_TRUE(editor.waitForActive());
    ASSERT_TRUE(runEventsUntil([&] {
        const auto front = desktop_->frontmostApplication();
        return front && front->window == editor.window();
    }));
}

// --- RawClient

RawClient::RawClient() {
    // The root is that of the server's first screen.
    connection_ = xcb_connect(gServer->display().c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
}

RawClient::~RawClient() {
    xcb_disconnect(connection_);
}

xcb_atom_t RawClient::atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

xcb_window_t RawClient::window() {
    if (window_ == 0) {
        window_ = xcb_generate_id(connection_);
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // A 1x1 input-only child of the root, selecting PropertyChange so that serverTime receives
        // the notify for its own property.
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          &events);
    }
    return window_;
}

void RawClient::takeClipboard() {
    xcb_set_selection_owner(connection_, window(), atom("CLIPBOARD"), XCB_CURRENT_TIME);
    // The get_input_focus round trip returns only after the server has handled the set-owner
    // request, so ownership is in place when takeClipboard returns.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

bool RawClient::anyKeyDown() {
    auto* reply = xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr);
    bool down = false;
    // keys is a 32-byte bitmap covering 256 keycodes; any nonzero byte means some key is held, and
    // a missing reply gives false.
    for (int i = 0; reply && i < 32; ++i) {
        down = down || reply->keys[i] != 0;
    }
    std::free(reply);
    return down;
}

xcb_timestamp_t RawClient::serverTime() {
    const xcb_atom_t marker = atom("QUILLO_TEST_TIME");
    // Appending zero bytes leaves the property unchanged but still makes the server send a
    // PropertyNotify stamped with its current time; if the connection breaks first, CurrentTime is
    // returned.
    xcb_change_property(connection_, XCB_PROP_MODE_APPEND, window(), marker, XCB_ATOM_INTEGER, 32,
                        0, nullptr);
    xcb_flush(connection_);
    for (;;) {
        xcb_generic_event_t* event = xcb_wait_for_event(connection_);
        if (event == nullptr) {
            return XCB_CURRENT_TIME;
        }
        // Masking with 0x7f clears the bit set on events delivered through SendEvent, so those
        // match too.
        const bool stamp = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                           reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == marker;
        const xcb_timestamp_t time =
            stamp ? reinterpret_cast<xcb_property_notify_event_t*>(event)->time : 0;
        std::free(event);
        if (stamp) {
            return time;
        }
    }
}

void RawClient::requestClipboard(const char* target, xcb_timestamp_t time, const char* selection) {
    // The owner is asked to store the converted data in QUILLO_TEST_FETCH on our window and to
    // answer with a SelectionNotify, which fetchClipboard or answered then picks up.
    xcb_convert_selection(connection_, window(), atom(selection), atom(target),
                          atom("QUILLO_TEST_FETCH"), time);
    xcb_flush(connection_);
}

std::optional<std::string> RawClient::fetchClipboard(const char* target, xcb_timestamp_t time,
                                                     const char* selection) {
    requestClipboard(target, time, selection);
    for (;;) {
        xcb_generic_event_t* event = xcb_wait_for_event(connection_);
        if (event == nullptr) {
            return std::nullopt;
        }
        const bool notify = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
        const xcb_atom_t property =
            notify ? reinterpret_cast<xcb_selection_notify_event_t*>(event)->property : 0;
        std::free(event);
        if (!notify) {
            continue;
        }
        if (property == XCB_ATOM_NONE) {
            return std::nullopt;  // refused
        }
        auto* reply =
            xcb_get_property_reply(connection_,
                                   xcb_get_property(connection_, 1, window(), property,
                                                    XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
                                   nullptr);
        std::optional<std::string> text;
        if (reply) {
            text.emplace(static_cast<const char*>(xcb_get_property_value(reply)),
                         static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        }
        std::free(reply);
        return text;
    }
}

bool RawClient::answered() {
    bool notified = false;
    // Drains every pending event without blocking; true if any of them was a SelectionNotify.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        notified = notified || (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
        std::free(event);
    }
    return notified;
}

// --- X11Test

void X11Test::SetUp() {
    std::string whyNot;
    desktop_ = platform::x11::X11Desktop::create(&whyNot);
    ASSERT_TRUE(desktop_) << whyNot;
}

void X11Test::TearDown() {
    desktop_.reset();
}

void X11Test::setClipboard(const std::string& text) {
    Answer<> done;
    desktop_->setString(text, done.callback());
    EXPECT_TRUE(done.wait()) << "setString never finished";
}

void X11Test::clearClipboard() {
    Answer<> done;
    desktop_->clearContents(done.callback());
    EXPECT_TRUE(done.wait()) << "clearContents never finished";
}

std::optional<std::string> X11Test::readClipboard() {
    Answer<std::optional<std::string>> text;
    desktop_->readString(text.callback());
    if (!text.wait()) {
        ADD_FAILURE() << "readString never answered";
        return std::nullopt;
    }
    return text.value();
}

bool X11Test::awaitChange(std::int64_t baseline, int timeoutMs) {
    Answer<bool> changed;
    desktop_->waitForChange(baseline, timeoutMs, changed.callback());
    // Waits 5 s beyond the desktop's own timeout, so that no answer at all is told apart from an
    // answer of false.
    if (!changed.wait(timeoutMs + 5000)) {
        ADD_FAILURE() << "waitForChange never answered";
        return false;
    }
    return changed.value();
}

bool X11Test::awaitPasteTaken(int timeoutMs) {
    Answer<bool> taken;
    desktop_->waitUntilPasteTaken(1, timeoutMs, taken.callback());
    if (!taken.wait(timeoutMs + 5000)) {
        ADD_FAILURE() << "waitUntilPasteTaken never answered";
        return false;
    }
    return taken.value();
}

void X11Test::typeKey(std::uint16_t keyCode, std::uint64_t flags) {
    Answer<platform::StepResult> done;
    desktop_->postKey(keyCode, flags, done.callback());
    // An ASSERT failing here returns only from typeKey; the calling test goes on.
    ASSERT_TRUE(done.wait()) << "postKey never finished, key " << keyCode;
    EXPECT_TRUE(done.value()) << done.value().failure;
}

#include "x_observer.h"

#include "e2e/x_client.h"

#include <xcb/xfixes.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

xcb_connection_t* connect(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        throw std::runtime_error("cannot connect to " + display);
    }
    return c;
}

}  // namespace

XObserver::XObserver(const std::string& display) {
    watcher_ = connect(display);
    hands_ = connect(display);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(watcher_)).data->root;

    const xcb_query_extension_reply_t* xinput = xcb_get_extension_data(watcher_, &xcb_input_id);
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(watcher_, &xcb_xfixes_id);
    if (!xinput || !xinput->present || !xfixes || !xfixes->present) {
        throw std::runtime_error("the X server lacks XInput or XFixes");
    }
    xinputOpcode_ = xinput->major_opcode;
    xfixesFirstEvent_ = xfixes->first_event;

    const XReply<xcb_input_xi_query_version_reply_t> xiVersion(xcb_input_xi_query_version_reply(
        watcher_, xcb_input_xi_query_version(watcher_, 2, 2), nullptr));
    if (!xiVersion || xiVersion->major_version < 2) {
        throw std::runtime_error("the X server lacks XInput 2");
    }
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t mask;
    } rawKeys{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS};
    xcb_input_xi_select_events(watcher_, root_, 1, &rawKeys.head);

    const XReply<xcb_xfixes_query_version_reply_t> fixesVersion(xcb_xfixes_query_version_reply(
        watcher_, xcb_xfixes_query_version(watcher_, 5, 0), nullptr));
    const char clipboard[] = "CLIPBOARD";
    const XReply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        watcher_, xcb_intern_atom(watcher_, 0, sizeof clipboard - 1, clipboard), nullptr));
    if (!fixesVersion || !atom) {
        throw std::runtime_error("XFixes did not answer");
    }
    xcb_xfixes_select_selection_input(watcher_, root_, atom->atom,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    // Both selections are in effect once this round trip returns.
    std::free(xcb_get_input_focus_reply(watcher_, xcb_get_input_focus(watcher_), nullptr));

    if (::pipe(stopPipe_) != 0) {
        throw std::runtime_error("pipe failed");
    }
    thread_ = std::thread([this] { watch(); });
}

XObserver::~XObserver() {
    const char stop = 's';
    [[maybe_unused]] const ssize_t written = ::write(stopPipe_[1], &stop, 1);
    thread_.join();
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
    xcb_disconnect(hands_);
    xcb_disconnect(watcher_);
}

void XObserver::watch() {
    const int fd = xcb_get_file_descriptor(watcher_);
    for (;;) {
        ++batches_;
        while (xcb_generic_event_t* event = xcb_poll_for_event(watcher_)) {
            const Clock::time_point at = Clock::now();
            const std::uint8_t type = event->response_type & 0x7f;
            std::optional<Event> seen;
            if (type == XCB_GE_GENERIC) {
                const auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
                if (generic->extension == xinputOpcode_ &&
                    generic->event_type == XCB_INPUT_RAW_KEY_PRESS) {
                    const auto* key = reinterpret_cast<xcb_input_raw_key_press_event_t*>(event);
                    seen = Event{Event::Kind::KeyPress, at, key->detail, key->time, batches_};
                }
            } else if (type == xfixesFirstEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
                const auto* notify = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
                seen = Event{Event::Kind::ClipboardOwner, at, notify->owner, notify->timestamp,
                             batches_};
            }
            std::free(event);
            if (seen) {
                std::lock_guard lock(mutex_);
                events_.push_back(*seen);
            }
        }
        if (xcb_connection_has_error(watcher_)) {
            return;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) > 0 && fds[1].revents != 0) {
            return;
        }
    }
}

std::optional<xcb_keycode_t> XObserver::keycodeOf(std::uint32_t keysym) {
    return keycodeOfKeysym(hands_, keysym);
}

void XObserver::press(const std::vector<xcb_keycode_t>& keys) {
    for (const xcb_keycode_t key : keys) {
        xcb_test_fake_input(hands_, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, root_, 0, 0, 0);
    }
    std::free(xcb_get_input_focus_reply(hands_, xcb_get_input_focus(hands_), nullptr));
}

XObserver::Clock::time_point XObserver::release(const std::vector<xcb_keycode_t>& keys) {
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        xcb_test_fake_input(hands_, XCB_KEY_RELEASE, *key, XCB_CURRENT_TIME, root_, 0, 0, 0);
    }
    const Clock::time_point released = Clock::now();
    xcb_flush(hands_);
    std::free(xcb_get_input_focus_reply(hands_, xcb_get_input_focus(hands_), nullptr));
    return released;
}

std::vector<XObserver::Event> XObserver::eventsSince(Clock::time_point since) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> found;
    for (const Event& event : events_) {
        if (event.at >= since) {
            found.push_back(event);
        }
    }
    return found;
}

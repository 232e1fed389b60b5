#include "platform/x11/x11_desktop.h"

#include "platform/callbacks.h"
#include "platform/key_codes.h"
#include "platform/screen_coordinates.h"
#include "platform/x11/clipboard_watch.h"
#include "platform/x11/event_pump.h"
#include "platform/x11/hotkey_grabs.h"
#include "platform/x11/key_synth.h"
#include "platform/x11/keyboard_map.h"
#include "platform/x11/paste_watch.h"
#include "platform/x11/qt_catch_up.h"
#include "platform/x11/selection_reader.h"
#include "platform/x11/window_focus.h"
#include "platform/x11/xcb_util.h"

#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <X11/Xlib.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

namespace platform::x11 {
namespace {

// The display Qt is connected to, so our connections reach the same server.
std::string qtDisplayName(QNativeInterface::QX11Application& x11) {
    if (Display* display = x11.display()) {
        return DisplayString(display);
    }
    return qEnvironmentVariable("DISPLAY").toStdString();
}

bool hasExtension(xcb_connection_t* c, xcb_extension_t* extension) {
    const xcb_query_extension_reply_t* reply = xcb_get_extension_data(c, extension);
    return reply && reply->present;
}

}  // namespace

std::unique_ptr<X11Desktop> X11Desktop::create(std::string* whyNot) {
    const auto fail = [whyNot](const char* reason) {
        if (whyNot) {
            *whyNot = reason;
        }
        return nullptr;
    };
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) {
        return fail("Qt does not run on an X11 display");
    }
    const std::string display = qtDisplayName(*x11);
    std::optional<XcbConnection> control = XcbConnection::open(display);
    std::optional<XcbConnection> watch = XcbConnection::open(display);
    std::optional<XcbConnection> reader = XcbConnection::open(display);
    if (!control || !watch || !reader) {
        return fail("cannot open the X11 display");
    }
    // Qt's windows own what Qt puts on the clipboard and the selection.
    std::vector<ClientIds> ours{ClientIds::of(x11->connection()), ClientIds::of(control->get()),
                                ClientIds::of(watch->get()), ClientIds::of(reader->get())};
    return std::unique_ptr<X11Desktop>(
        new X11Desktop(std::make_unique<XcbConnection>(std::move(*control)),
                       std::make_unique<ClipboardWatch>(std::move(*watch)),
                       std::make_unique<SelectionReader>(std::move(*reader), std::move(ours))));
}

X11Desktop::X11Desktop(std::unique_ptr<XcbConnection> control,
                       std::unique_ptr<ClipboardWatch> watch,
                       std::unique_ptr<SelectionReader> reader)
    : control_(std::move(control)),
      clipboardWatch_(std::move(watch)),
      reader_(std::move(reader)),
      clipboard_(internAtom(control_->get(), "CLIPBOARD")) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* qtConnection = x11->connection();
    qtCatchUp_ = std::make_unique<QtCatchUp>(control_->get(), control_->root(),
                                             internAtom(control_->get(), "_QUILLOAI_SYNC"));
    pasteWatch_ = std::make_unique<PasteWatch>(qtConnection);
    keymap_ = std::make_unique<KeymapCache>(control_->get());
    keySynth_ = std::make_unique<KeySynth>(control_->get(), *keymap_);
    windowFocus_ = std::make_unique<WindowFocus>(control_->get(), control_->root());
    const ModifierMasks masks = readModifierMasks(control_->get());
    hotkeys_ = std::make_unique<HotkeyGrabs>(qtConnection, control_->root(), masks.alt, masks.super,
                                             masks.numLock);
}

X11Desktop::~X11Desktop() = default;

// --- clipboard

std::int64_t X11Desktop::changeCount() {
    return clipboardWatch_->changeCount();
}

void X11Desktop::waitForChange(std::int64_t baseline, int timeoutMs,
                               std::function<void(bool)> done) {
    // The new owner is read straight from the server (see SelectionReader).
    clipboardWatch_->waitForChange(baseline, timeoutMs, orNothing(std::move(done)));
}

// Qt must have seen the clipboard's current owner before it writes there
// (see QtCatchUp). When the owner has not changed since the last marker went
// through, it has: the answer is only posted, without another round through
// the server.
void X11Desktop::catchUpWithClipboard(Done done) {
    const std::int64_t count = clipboardWatch_->changeCount();
    if (caughtUpAtCount_ == count) {
        postTo(&context_, std::move(done));
        return;
    }
    qtCatchUp_->run([this, count, done = std::move(done)](bool caughtUp) {
        if (caughtUp) {
            caughtUpAtCount_ = count;
        }
        done();
    });
}

// Clipboard calls take turns: each starts once the one before has answered,
// so every call sees the clipboard as the calls before it left it.
void X11Desktop::inTurn(std::function<void(Done next)> call) {
    turns_.push_back(std::move(call));
    if (!turnRunning_) {
        startTurn();
    }
}

void X11Desktop::startTurn() {
    if (turns_.empty()) {
        turnRunning_ = false;
        return;
    }
    turnRunning_ = true;
    const std::function<void(Done)> call = std::move(turns_.front());
    turns_.pop_front();
    call([this] { startTurn(); });
}

// Every write runs once Qt is up to date.
void X11Desktop::clearContents(Done done) {
    inTurn([this, done = orNothing(std::move(done))](Done next) {
        catchUpWithClipboard([this, done, next] {
            pasteWatch_->selectionHeld(false);
            QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
            done();
            next();
        });
    });
}

void X11Desktop::setString(const std::string& text, Done done) {
    inTurn(
        [this, text = QString::fromStdString(text), done = orNothing(std::move(done))](Done next) {
            catchUpWithClipboard([this, text, done, next] {
                pasteWatch_->textReplaced();
                QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
                // Qt took the clipboard with a time it had already seen, so no
                // later than a marker that goes through after it.
                qtCatchUp_->run([this, done, next](bool) {
                    awaitClockPast(qtCatchUp_->lastTime(), QDeadlineTimer(kClockStepBoundMs),
                                   [done, next] {
                                       done();
                                       next();
                                   });
                });
            });
        });
}

// The server's clock has to move on at least one millisecond past the time
// Qt owns the clipboard with, so that the Paste keystroke, posted next, is
// stamped later than every fetch that the change of owner itself prompted.
void X11Desktop::awaitClockPast(std::uint32_t owned, QDeadlineTimer bound, Done done) {
    QTimer::singleShot(1, Qt::PreciseTimer, &context_, [this, owned, bound, done] {
        qtCatchUp_->run([this, owned, bound, done](bool) {
            const xcb_timestamp_t now = qtCatchUp_->lastTime();
            if (now == owned && !bound.hasExpired()) {
                awaitClockPast(owned, bound, done);
                return;
            }
            pasteWatch_->textWritten(now);
            done();
        });
    });
}

// The clipboard as it is, our own text included: the pipeline reads back
// what it wrote there itself.
void X11Desktop::readString(std::function<void(std::optional<std::string>)> done) {
    readInTurn(clipboard_, /*othersOnly=*/false, orNothing(std::move(done)));
}

// What the user selected in another application. PRIMARY held by one of our
// windows is our own last answer (put there for a terminal that pastes the
// selection), never the user's selection: no selection then.
void X11Desktop::readSelection(std::function<void(std::optional<std::string>)> done) {
    readInTurn(XCB_ATOM_PRIMARY, /*othersOnly=*/true, orNothing(std::move(done)));
}

// Reads go to the owner directly (see SelectionReader): Qt is not involved.
void X11Desktop::readInTurn(std::uint32_t selection, bool othersOnly,
                            std::function<void(std::optional<std::string>)> done) {
    const auto owners =
        othersOnly ? SelectionReader::Owners::OthersOnly : SelectionReader::Owners::Any;
    inTurn([this, selection, owners, done = std::move(done)](Done next) {
        reader_->read(
            selection,
            [done, next](std::optional<std::string> text) {
                done(std::move(text));
                next();
            },
            owners);
    });
}

void X11Desktop::setSelectionString(const std::string& text, Done done) {
    inTurn(
        [this, text = QString::fromStdString(text), done = orNothing(std::move(done))](Done next) {
            qtCatchUp_->run([this, text, done, next](bool) {
                QGuiApplication::clipboard()->setText(text, QClipboard::Selection);
                pasteWatch_->selectionHeld(true);
                done();
                next();
            });
        });
}

void X11Desktop::waitUntilPasteTaken(int fetches, int timeoutMs, std::function<void(bool)> done) {
    pasteWatch_->waitUntilTaken(fetches, timeoutMs, orNothing(std::move(done)));
}

// --- keys and applications

void X11Desktop::postKey(std::uint16_t keyCode, std::uint64_t flags,
                         std::function<void(StepResult)> done) {
    // An unknown key takes its turn behind the strokes before it, and types nothing.
    const bool known = keyByVirtualCode(keyCode).has_value();
    keySynth_->postKey(keyCode, flags, nullptr,
                       [done = orNothing(std::move(done)), known, keyCode](bool) {
                           done(known ? StepResult::ok() : unknownKey(keyCode));
                       });
}

void X11Desktop::postKeyIf(std::uint16_t keyCode, std::uint64_t flags,
                           std::function<bool()> stillMeant, std::function<void(bool)> done) {
    keySynth_->postKey(keyCode, flags, std::move(stillMeant), orNothing(std::move(done)));
}

std::string X11Desktop::keyName(std::uint16_t keyCode) {
    const auto key = keyByVirtualCode(keyCode);
    if (!key) {
        return {};
    }
    const auto map = keymap_->current();
    if (!map) {
        return {};
    }
    return map->keyName(static_cast<xcb_keycode_t>(key->evdevCode + 8));
}

std::uint64_t X11Desktop::keymapReads() const {
    return keymap_->reads();
}

std::optional<RunningApp> X11Desktop::frontmostApplication() {
    return windowFocus_->frontmost();
}

FocusState X11Desktop::focusOf(const RunningApp& app) {
    if (app.window == 0) {
        return FocusState::Unknown;
    }
    return windowFocus_->focusOf(static_cast<xcb_window_t>(app.window));
}

void X11Desktop::activate(const RunningApp& app, std::function<void(StepResult)> done) {
    done = orNothing(std::move(done));
    if (app.window == 0) {
        postTo(&context_, [done = std::move(done)] { done(StepResult::failed("no window")); });
        return;
    }
    windowFocus_->activate(static_cast<xcb_window_t>(app.window),
                           [done = std::move(done)](bool active) {
                               done(active ? StepResult::ok() : notActivated());
                           });
}

void X11Desktop::activateSelf() {
    // A process has no front on X11, its windows do: the one the user saw
    // last. With no window shown there is nothing to raise, and a menu that
    // pops up next takes the keyboard by its own grab.
    QWindow* candidate = QGuiApplication::focusWindow();
    if (!candidate) {
        for (QWindow* window : QGuiApplication::topLevelWindows()) {
            const Qt::WindowType type = window->type();
            if (window->isVisible() && type != Qt::Popup && type != Qt::ToolTip &&
                type != Qt::SplashScreen && !(window->flags() & Qt::WindowDoesNotAcceptFocus)) {
                candidate = window;
            }
        }
    }
    if (candidate) {
        windowFocus_->requestActivation(static_cast<xcb_window_t>(candidate->winId()));
    }
}

// --- hotkeys

// A grab has no name of its own: the X server lists nothing.
HotkeyRegistration X11Desktop::registerHotkey(std::uint32_t keyCode, std::uint32_t modifiers,
                                              const std::string& /*name*/,
                                              std::function<void()> pressed) {
    return hotkeys_->registerHotkey(keyCode, modifiers, std::move(pressed));
}

bool X11Desktop::unregisterHotkey(HotkeyHandle handle) {
    return hotkeys_->unregisterHotkey(handle);
}

// --- pointer

Point X11Desktop::pointerLocation() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    return toDesktopPoint(QCursor::pos(), primary ? QRectF(primary->geometry()) : QRectF());
}

// --- permissions

bool X11Desktop::accessibilityTrusted() {
    return hasExtension(control_->get(), &xcb_test_id);
}

bool X11Desktop::inputMonitoringAllowed() {
    return clipboardWatch_->valid() && hasExtension(control_->get(), &xcb_xfixes_id) &&
           hotkeys_->canGrab();
}

}  // namespace platform::x11

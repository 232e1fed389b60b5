#pragma once

#include "platform/x11/event_pump.h"
#include "platform/x11/xcb_util.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::x11 {

// Reads the text a selection (CLIPBOARD, PRIMARY) holds, on a private
// connection, without waiting: the owner is asked for UTF-8 text at once
// (no list of formats first), and its answer is read from the event loop
// when it comes. Large texts sent in pieces (INCR) are put together.
// One read at a time, in the order asked.
class SelectionReader {
public:
    // How long the owner may take over one read before it counts as no text.
    static constexpr std::chrono::milliseconds kBound{5000};

    // Whose text a read takes.
    enum class Owners {
        Any,
        // Not a window of ours: what we put there ourselves is no text of
        // the user's (our last answer, left on PRIMARY for a terminal's
        // paste, is not what the user selected).
        OthersOnly,
    };

    // `ours`: the connections of this process, whose windows count as ours.
    SelectionReader(XcbConnection connection, std::vector<ClientIds> ours);
    ~SelectionReader();
    SelectionReader(const SelectionReader&) = delete;
    SelectionReader& operator=(const SelectionReader&) = delete;

    // `done(text)`, posted: the text with plain line breaks (a CR LF pair
    // as LF); nothing when the selection has no owner, the owner has no
    // text, it did not answer within kBound, or (OthersOnly) the owner is a
    // window of ours.
    void read(xcb_atom_t selection, std::function<void(std::optional<std::string>)> done,
              Owners owners = Owners::Any);

private:
    struct Read {
        xcb_atom_t selection;
        std::function<void(std::optional<std::string>)> done;
        Owners owners;
    };

    void startNext();
    // Whether the selection's owner, asked now, is a window of ours.
    bool ownedByUs(xcb_atom_t selection);
    // Asks the owner for the text as the current format.
    void ask();
    void handle(const xcb_generic_event_t& event);
    void converted(const xcb_selection_notify_event_t& notify);
    void tryNextFormat();
    // The whole property the owner wrote, deleted from our window.
    XcbPtr<xcb_get_property_reply_t> takeProperty();
    void pieceArrived();
    void finish(std::optional<std::string> text);
    // Whether a property of `type` holds text we can decode.
    bool isText(xcb_atom_t type) const;
    // Latin-1 for STRING, else UTF-8.
    static std::string decoded(const std::string& bytes, xcb_atom_t type);

    XcbConnection connection_;
    std::vector<ClientIds> ours_;
    xcb_atom_t property_;
    xcb_atom_t incr_;
    std::vector<xcb_atom_t> formats_;    // asked for, best first
    std::vector<xcb_atom_t> utf8Types_;  // answers read as UTF-8
    std::deque<Read> queue_;
    // The read under way: a window of its own, so a late answer to a read
    // that ran out of time reaches nobody.
    xcb_window_t window_ = XCB_NONE;
    std::size_t format_ = 0;
    bool incremental_ = false;
    std::string pieces_;
    xcb_atom_t piecesType_ = XCB_NONE;
    QTimer bound_;
    std::unique_ptr<XcbEventPump> pump_;
    QObject context_;  // declared last: gone first, with the answers not yet run
};

}  // namespace platform::x11

#include "platform/x11/selection_reader.h"

#include <QString>

#include <algorithm>

namespace platform::x11 {
namespace {

// Longest property read in one request, in 32-bit units: the whole text.
constexpr std::uint32_t kWholeProperty = 0x1fffffff;

}  // namespace

SelectionReader::SelectionReader(XcbConnection connection, std::vector<ClientIds> ours)
    : connection_(std::move(connection)), ours_(std::move(ours)) {
    xcb_connection_t* c = connection_.get();
    property_ = internAtom(c, "_QUILLOAI_SELECTION");
    incr_ = internAtom(c, "INCR");
    // UTF8_STRING first: text/plain comes with CR LF line breaks from GTK
    // applications, STRING is Latin-1 only.
    formats_ = {internAtom(c, "UTF8_STRING"), internAtom(c, "text/plain;charset=utf-8"),
                XCB_ATOM_STRING};
    utf8Types_ = {formats_[0], formats_[1], internAtom(c, "text/plain")};
    bound_.setSingleShot(true);
    bound_.setInterval(kBound);
    QObject::connect(&bound_, &QTimer::timeout, &context_, [this] { finish(std::nullopt); });
    pump_ = std::make_unique<XcbEventPump>(
        c, [this](const xcb_generic_event_t& event) { handle(event); });
}

SelectionReader::~SelectionReader() {
    if (window_ != XCB_NONE) {
        xcb_destroy_window(connection_.get(), window_);
        xcb_flush(connection_.get());
    }
}

void SelectionReader::read(xcb_atom_t selection,
                           std::function<void(std::optional<std::string>)> done, Owners owners) {
    queue_.push_back(Read{selection, std::move(done), owners});
    if (queue_.size() == 1) {
        startNext();
    }
}

void SelectionReader::startNext() {
    if (queue_.empty()) {
        return;
    }
    xcb_connection_t* c = connection_.get();
    if (xcb_connection_has_error(c)) {
        finish(std::nullopt);
        return;
    }
    if (queue_.front().owners == Owners::OthersOnly && ownedByUs(queue_.front().selection)) {
        finish(std::nullopt);
        return;
    }
    window_ = xcb_generate_id(c);
    // The owner's pieces of a large text arrive as property changes.
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, connection_.root(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &events);
    format_ = 0;
    incremental_ = false;
    piecesType_ = XCB_NONE;
    pieces_.clear();
    bound_.start();
    ask();
}

bool SelectionReader::ownedByUs(xcb_atom_t selection) {
    xcb_connection_t* c = connection_.get();
    const XcbPtr<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    if (!reply) {
        return false;
    }
    return std::any_of(ours_.begin(), ours_.end(),
                       [owner = reply->owner](const ClientIds& ids) { return ids.made(owner); });
}

void SelectionReader::ask() {
    xcb_connection_t* c = connection_.get();
    xcb_convert_selection(c, window_, queue_.front().selection, formats_[format_], property_,
                          XCB_CURRENT_TIME);
    xcb_flush(c);
}

void SelectionReader::handle(const xcb_generic_event_t& event) {
    if (queue_.empty() || window_ == XCB_NONE) {
        return;
    }
    switch (event.response_type & 0x7f) {
        case XCB_SELECTION_NOTIFY: {
            const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(event);
            if (notify.requestor == window_ && !incremental_) {
                converted(notify);
            }
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto& change = reinterpret_cast<const xcb_property_notify_event_t&>(event);
            if (incremental_ && change.window == window_ && change.atom == property_ &&
                change.state == XCB_PROPERTY_NEW_VALUE) {
                pieceArrived();
            }
            break;
        }
        default:
            break;
    }
}

void SelectionReader::tryNextFormat() {
    if (++format_ < formats_.size()) {
        ask();
    } else {
        finish(std::nullopt);
    }
}

XcbPtr<xcb_get_property_reply_t> SelectionReader::takeProperty() {
    // Deleting it as it is read tells an owner sending pieces to send the next.
    xcb_connection_t* c = connection_.get();
    return XcbPtr<xcb_get_property_reply_t>(xcb_get_property_reply(
        c, xcb_get_property(c, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, kWholeProperty),
        nullptr));
}

void SelectionReader::converted(const xcb_selection_notify_event_t& notify) {
    if (notify.property == XCB_NONE) {
        tryNextFormat();  // refused, or no owner
        return;
    }
    const XcbPtr<xcb_get_property_reply_t> reply = takeProperty();
    if (!reply) {
        finish(std::nullopt);
        return;
    }
    if (reply->type == incr_) {
        // Deleting the property (done by the read) asked for the first piece.
        incremental_ = true;
        return;
    }
    if (!isText(reply->type)) {
        // Some owners (xclip) answer every format with what they hold.
        tryNextFormat();
        return;
    }
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const int length = xcb_get_property_value_length(reply.get());
    finish(decoded(std::string(data, static_cast<std::size_t>(std::max(length, 0))), reply->type));
}

void SelectionReader::pieceArrived() {
    const XcbPtr<xcb_get_property_reply_t> reply = takeProperty();
    if (!reply) {
        finish(std::nullopt);
        return;
    }
    const int length = xcb_get_property_value_length(reply.get());
    if (length <= 0) {
        // An empty piece ends the text.
        if (isText(piecesType_)) {
            finish(decoded(pieces_, piecesType_));
        } else {
            finish(std::nullopt);
        }
        return;
    }
    piecesType_ = reply->type;
    pieces_.append(static_cast<const char*>(xcb_get_property_value(reply.get())),
                   static_cast<std::size_t>(length));
    bound_.start();  // the deletion asked for the next piece
}

bool SelectionReader::isText(xcb_atom_t type) const {
    return type == XCB_ATOM_STRING ||
           std::find(utf8Types_.begin(), utf8Types_.end(), type) != utf8Types_.end();
}

std::string SelectionReader::decoded(const std::string& bytes, xcb_atom_t type) {
    std::string_view text(bytes);
    while (!text.empty() && text.back() == '\0') {
        text.remove_suffix(1);  // some owners count a C string's terminator
    }
    QString decoded = type == XCB_ATOM_STRING
                          ? QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()))
                          : QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    decoded.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return decoded.toStdString();
}

void SelectionReader::finish(std::optional<std::string> text) {
    bound_.stop();
    if (window_ != XCB_NONE) {
        xcb_destroy_window(connection_.get(), window_);
        xcb_flush(connection_.get());
        window_ = XCB_NONE;
    }
    if (queue_.empty()) {
        return;
    }
    postTo(&context_,
           [done = std::move(queue_.front().done), text = std::move(text)] { done(text); });
    queue_.pop_front();
    startNext();
}

}  // namespace platform::x11

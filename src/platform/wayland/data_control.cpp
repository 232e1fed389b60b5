#include "platform/wayland/data_control.h"

#include "platform/wayland/wayland_connection.h"

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <QString>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <array>

namespace platform::wayland {
namespace {

// The text types we offer and read, the best first. STRING is Latin-1;
// the others carry UTF-8 (TEXT and text/plain say nothing, UTF-8 in practice).
constexpr std::array kTextTypes = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT",
                                   "STRING"};

bool isTextType(const char* mime) {
    return std::any_of(kTextTypes.begin(), kTextTypes.end(),
                       [mime](const char* type) { return std::string_view(type) == mime; });
}

}  // namespace

DataControl::DataControl(WaylandConnection& connection) : connection_(connection) {
    static const zwlr_data_control_device_v1_listener listener = {
        .data_offer = &DataControl::onDataOffer,
        .selection = &DataControl::onSelection,
        .finished = &DataControl::onFinished,
        .primary_selection = &DataControl::onPrimarySelection,
    };
    device_ =
        zwlr_data_control_manager_v1_get_data_device(connection_.dataControl(), connection_.seat());
    zwlr_data_control_device_v1_add_listener(device_, &listener, this);
}

DataControl::~DataControl() {
    for (const auto& [source, _] : sources_) {
        zwlr_data_control_source_v1_destroy(source);
    }
    for (const auto& [offer, _] : offers_) {
        zwlr_data_control_offer_v1_destroy(offer);
    }
    if (device_) {
        zwlr_data_control_device_v1_destroy(device_);
    }
    connection_.flush();
}

bool DataControl::hasPrimary() const {
    return connection_.dataControlVersion() >= 2;
}

// --- events of the data device

void DataControl::onDataOffer(void* data, zwlr_data_control_device_v1*,
                              zwlr_data_control_offer_v1* offer) {
    static const zwlr_data_control_offer_v1_listener listener = {
        .offer = &DataControl::onOfferMimeType,
    };
    auto* self = static_cast<DataControl*>(data);
    self->offers_[offer] = Offer{};
    zwlr_data_control_offer_v1_add_listener(offer, &listener, self);
}

void DataControl::onOfferMimeType(void* data, zwlr_data_control_offer_v1* offer, const char* mime) {
    auto* self = static_cast<DataControl*>(data);
    const auto found = self->offers_.find(offer);
    if (found != self->offers_.end()) {
        found->second.mimeTypes.emplace_back(mime);
    }
}

void DataControl::onSelection(void* data, zwlr_data_control_device_v1*,
                              zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<DataControl*>(data);
    self->replaceOffer(self->clipboardOffer_, self->primaryOffer_, offer);
    self->selectionChanged();
}

void DataControl::onPrimarySelection(void* data, zwlr_data_control_device_v1*,
                                     zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<DataControl*>(data);
    self->replaceOffer(self->primaryOffer_, self->clipboardOffer_, offer);
}

void DataControl::replaceOffer(zwlr_data_control_offer_v1*& held,
                               const zwlr_data_control_offer_v1* other,
                               zwlr_data_control_offer_v1* offer) {
    if (held && held != other) {
        offers_.erase(held);
        zwlr_data_control_offer_v1_destroy(held);
    }
    held = offer;
}

void DataControl::onFinished(void* data, zwlr_data_control_device_v1* device) {
    auto* self = static_cast<DataControl*>(data);
    zwlr_data_control_device_v1_destroy(device);
    self->device_ = nullptr;
}

void DataControl::selectionChanged() {
    changeCount_ += 1;
    changeWaits_.moved(changeCount_);
}

// --- our own sources

zwlr_data_control_source_v1* DataControl::offerText(const std::string& text, bool primary) {
    static const zwlr_data_control_source_v1_listener listener = {
        .send = &DataControl::onSend,
        .cancelled = &DataControl::onCancelled,
    };
    zwlr_data_control_source_v1* source =
        zwlr_data_control_manager_v1_create_data_source(connection_.dataControl());
    zwlr_data_control_source_v1_add_listener(source, &listener, this);
    for (const char* type : kTextTypes) {
        zwlr_data_control_source_v1_offer(source, type);
    }
    sources_[source] = Source{text, primary};
    return source;
}

void DataControl::onSend(void* data, zwlr_data_control_source_v1* source, const char* mime,
                         int fd) {
    auto* self = static_cast<DataControl*>(data);
    const auto found = self->sources_.find(source);
    if (found == self->sources_.end() || !isTextType(mime)) {
        ::close(fd);
        if (source == self->clipboardSource_) {
            self->pasteFetches_.requested(false);
        }
        return;
    }
    // A fetch of the text last set, for a paste: of the clipboard, or of the
    // selection while the answer is held there too.
    const bool counts =
        source == self->clipboardSource_ || (self->primaryHeld_ && source == self->primarySource_);
    if (counts) {
        self->pasteFetches_.requested(true);
    }
    std::string bytes = found->second.text;
    if (std::string_view(mime) == "STRING") {
        bytes = QString::fromStdString(bytes).toLatin1().toStdString();
    }
    self->transfers_.write(fd, std::move(bytes));
}

void DataControl::onCancelled(void* data, zwlr_data_control_source_v1* source) {
    static_cast<DataControl*>(data)->dropSource(source);
}

void DataControl::dropSource(zwlr_data_control_source_v1* source) {
    if (source == clipboardSource_) {
        clipboardSource_ = nullptr;
    }
    if (source == primarySource_) {
        primarySource_ = nullptr;
    }
    if (sources_.erase(source) > 0) {
        zwlr_data_control_source_v1_destroy(source);
    }
}

void DataControl::setText(const std::string& text, std::function<void()> done) {
    pasteFetches_.textReplaced();
    zwlr_data_control_source_v1* previous = clipboardSource_;
    clipboardSource_ = offerText(text, false);
    if (device_) {
        zwlr_data_control_device_v1_set_selection(device_, clipboardSource_);
    }
    if (previous) {
        dropSource(previous);
    }
    // Done once the compositor has made it the clipboard.
    connection_.sync(std::move(done));
}

void DataControl::setPrimaryText(const std::string& text, std::function<void()> done) {
    primaryHeld_ = true;
    zwlr_data_control_source_v1* previous = primarySource_;
    primarySource_ = offerText(text, true);
    if (device_ && hasPrimary()) {
        zwlr_data_control_device_v1_set_primary_selection(device_, primarySource_);
    }
    if (previous) {
        dropSource(previous);
    }
    connection_.sync(std::move(done));
}

void DataControl::clear(std::function<void()> done) {
    primaryHeld_ = false;
    if (device_) {
        zwlr_data_control_device_v1_set_selection(device_, nullptr);
    }
    if (clipboardSource_) {
        dropSource(clipboardSource_);
    }
    connection_.sync(std::move(done));
}

// --- reading

void DataControl::readText(std::function<void(std::optional<std::string>)> done) {
    // Our own text needs no trip through a pipe (nor counts as a fetch).
    if (clipboardSource_) {
        postTo(&context_,
               [done = std::move(done), text = sources_[clipboardSource_].text] { done(text); });
        return;
    }
    read(clipboardOffer_, std::move(done));
}

void DataControl::readPrimaryText(std::function<void(std::optional<std::string>)> done) {
    if (primarySource_) {
        // Our own text (an answer left there) is nobody's selection.
        postTo(&context_, [done = std::move(done)] { done(std::nullopt); });
        return;
    }
    read(hasPrimary() ? primaryOffer_ : nullptr, std::move(done));
}

void DataControl::read(zwlr_data_control_offer_v1* offer,
                       std::function<void(std::optional<std::string>)> done) {
    const auto nothing = [this, &done] {
        postTo(&context_, [done = std::move(done)] { done(std::nullopt); });
    };
    const auto found = offers_.find(offer);
    if (!offer || found == offers_.end()) {
        nothing();
        return;
    }
    const std::vector<std::string>& offered = found->second.mimeTypes;
    const char* chosen = nullptr;
    for (const char* type : kTextTypes) {
        if (std::find(offered.begin(), offered.end(), type) != offered.end()) {
            chosen = type;
            break;
        }
    }
    int fds[2];
    if (!chosen || ::pipe2(fds, O_CLOEXEC) != 0) {
        nothing();
        return;
    }
    zwlr_data_control_offer_v1_receive(offer, chosen, fds[1]);
    connection_.flush();
    ::close(fds[1]);  // the request carries its own copy
    const bool latin1 = std::string_view(chosen) == "STRING";
    transfers_.read(
        fds[0], kReadLimit, kReadTimeoutMs,
        [done = std::move(done), latin1](std::optional<std::string> bytes) {
            if (bytes && latin1) {
                bytes = QString::fromLatin1(bytes->data(), static_cast<qsizetype>(bytes->size()))
                            .toStdString();
            } else if (bytes) {
                // Invalid sequences become U+FFFD: the text is UTF-8.
                bytes = QString::fromUtf8(bytes->data(), static_cast<qsizetype>(bytes->size()))
                            .toStdString();
            }
            done(std::move(bytes));
        });
}

}  // namespace platform::wayland

#pragma once

#include "platform/bounded_waits.h"
#include "platform/paste_fetches.h"
#include "platform/wayland/fd_transfer.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct zwlr_data_control_device_v1;
struct zwlr_data_control_offer_v1;
struct zwlr_data_control_source_v1;

namespace platform::wayland {

class WaylandConnection;

// The clipboard (CLIPBOARD) and the selection (PRIMARY) of the seat through
// wlr-data-control: an unfocused client may read both, set both and is told
// of every change. Our own text is served by a data-control source; each
// `send` of its text is a fetch for the paste watch.
class DataControl {
public:
    // The most a read takes before it counts as failed.
    static constexpr std::size_t kReadLimit = 64 * 1024 * 1024;
    static constexpr int kReadTimeoutMs = 5000;

    explicit DataControl(WaylandConnection& connection);
    ~DataControl();
    DataControl(const DataControl&) = delete;
    DataControl& operator=(const DataControl&) = delete;

    // Whether the compositor keeps a PRIMARY selection we can reach.
    bool hasPrimary() const;

    std::int64_t changeCount() const { return changeCount_; }
    void waitForChange(std::int64_t baseline, int timeoutMs, std::function<void(bool)> done) {
        changeWaits_.wait(baseline, timeoutMs, std::move(done));
    }
    void clear(std::function<void()> done);
    void setText(const std::string& text, std::function<void()> done);
    void setPrimaryText(const std::string& text, std::function<void()> done);
    void readText(std::function<void(std::optional<std::string>)> done);
    // Another client's primary selection; nothing while it is ours.
    void readPrimaryText(std::function<void(std::optional<std::string>)> done);
    void waitUntilPasteTaken(int fetches, int timeoutMs, std::function<void(bool)> done) {
        pasteFetches_.waitUntilTaken(fetches, timeoutMs, std::move(done));
    }

private:
    struct Offer {
        std::vector<std::string> mimeTypes;
    };
    struct Source {
        std::string text;
        bool primary = false;
    };
    zwlr_data_control_source_v1* offerText(const std::string& text, bool primary);
    void read(zwlr_data_control_offer_v1* offer,
              std::function<void(std::optional<std::string>)> done);
    void selectionChanged();
    // `held` (the clipboard's or the selection's offer) becomes `offer`; the
    // old one goes unless `other` holds it too.
    void replaceOffer(zwlr_data_control_offer_v1*& held, const zwlr_data_control_offer_v1* other,
                      zwlr_data_control_offer_v1* offer);
    void dropSource(zwlr_data_control_source_v1* source);

    static void onDataOffer(void* data, zwlr_data_control_device_v1*,
                            zwlr_data_control_offer_v1* offer);
    static void onSelection(void* data, zwlr_data_control_device_v1*,
                            zwlr_data_control_offer_v1* offer);
    static void onPrimarySelection(void* data, zwlr_data_control_device_v1*,
                                   zwlr_data_control_offer_v1* offer);
    static void onFinished(void* data, zwlr_data_control_device_v1*);
    static void onOfferMimeType(void* data, zwlr_data_control_offer_v1* offer, const char* mime);
    static void onSend(void* data, zwlr_data_control_source_v1* source, const char* mime, int fd);
    static void onCancelled(void* data, zwlr_data_control_source_v1* source);

    WaylandConnection& connection_;
    zwlr_data_control_device_v1* device_ = nullptr;
    std::map<zwlr_data_control_offer_v1*, Offer> offers_;
    zwlr_data_control_offer_v1* clipboardOffer_ = nullptr;
    zwlr_data_control_offer_v1* primaryOffer_ = nullptr;
    std::map<zwlr_data_control_source_v1*, Source> sources_;
    // Ours while they hold the clipboard and the selection (not cancelled).
    zwlr_data_control_source_v1* clipboardSource_ = nullptr;
    zwlr_data_control_source_v1* primarySource_ = nullptr;
    bool primaryHeld_ = false;  // setPrimaryText since the last setText
    std::int64_t changeCount_ = 0;
    // A count that has already moved answers even when no time is given; the
    // limit answers from its timer.
    ChangeWaits changeWaits_{{.noTimeSeesMove = true, .atLimit = Delivery::Immediate},
                             [this] { return changeCount_; }};
    FdTransfers transfers_;
    PasteFetches pasteFetches_;
    QObject context_;  // declared last: gone first, with the steps not yet run
};

}  // namespace platform::wayland

#pragma once

#include "platform/desktop_services.h"
#include "platform/target_keys.h"
#include "platform/text_transfer.h"
#include "transform/paste_target.h"
#include "transform/spinner.h"
#include "transform/step_queue.h"
#include "transform/streaming_paste.h"

#include <QObject>

#include <memory>
#include <optional>
#include <string>

class ChatClient;
class ChatRequest;
class ChatResult;
class SettingsStore;
class TemplateList;

// One transform of the user's selected text by one prompt template: capture
// the text (from the action menu's early copy, or by copying it now), build
// the prompt, send it, and paste the answer — streamed in batches or whole —
// or an error text back into the application the text came from. Every step
// is logged with its time since the start.
//
// The answer goes to the window the text came from and nowhere else: each
// Paste is typed only while that window holds the keyboard focus. While
// another window has it, the pieces wait, in order; when it is back, they go
// in one paste. A window that is closed, or does not come back within
// kTargetReturnMs of the answer's end, gets nothing: the whole answer is left
// on the clipboard and the user is told.
//
// Nothing here blocks the main thread: each pause and wait of the desktop is
// a step continued by a timer or an event, and the steps run one at a time
// (StepQueue). Every trigger supersedes the transform before it the moment it
// arrives: the older request is cancelled, its pending pieces are dropped,
// and it types no key any more; the newer one copies only once the older
// one's last paste was taken or given up.
class TransformPipeline : public QObject {
    Q_OBJECT

public:
    static constexpr int kCopyTimeoutMs = 800;
    // How long a finished answer waits for its window to get the focus back.
    static constexpr int kTargetReturnMs = 30000;

    // The parts of the desktop a transform works with.
    struct Desktop {
        platform::TextTransfer& transfer;
        platform::Applications& applications;
        platform::Screens& screens;
        platform::Feedback& feedback;
        platform::Clock& clock;
    };

    TransformPipeline(Desktop desktop, SettingsStore& defaults, const TemplateList& templates,
                      ChatClient& chat, QObject* parent = nullptr);
    ~TransformPipeline() override;

    // The main hotkey: remember the frontmost application, copy its
    // selection, then ask for the action menu (actionMenuRequested).
    void showActionMenu();
    // The action-menu entry of the template at `index` was chosen.
    void handleMenuItem(long long index);
    // An action hotkey: runs the template at `index` on the selection of the
    // active window; nothing for an index outside the list.
    void handleQueryAction(long long index);
    // One transform of the active window's selection, queued behind the
    // steps already waiting.
    void performTransform(const std::string& query, const std::string& menuTitle);
    // The user gave up on the request in flight: it is cancelled on the
    // network thread, the spinner goes, and nothing more of it is pasted (a
    // paste already under way completes). Nothing without a request.
    void cancelRequest();

    // --- what tests and the application observe
    bool requestInFlight() const { return waitingRequestToken_.has_value(); }
    // No step running or waiting and no request in flight.
    bool idle() const { return steps_.idle() && !requestInFlight(); }
    std::size_t stepsWaiting() const { return steps_.waiting(); }
    const std::optional<std::string>& preCopiedText() const { return preCopiedText_; }
    const std::optional<platform::RunningApp>& previousApp() const { return previousApp_; }
    // The window the answer in flight goes to.
    const std::optional<platform::RunningApp>& target() const { return target_.window(); }
    // The pieces of the answer in flight received so far.
    const std::string& streamedText() const { return waitingStreamText_; }
    const Spinner& spinner() const { return spinner_; }
    const StreamingPaste& streamingPaste() const { return streaming_; }

signals:
    // The action menu is to pop up at `pointer` (desktop coordinates); a
    // pick comes back through handleMenuItem, a dismissal changes nothing.
    void actionMenuRequested(platform::Point pointer);
    // A request went out, or the one in flight ended (answered, failed or cancelled).
    void requestInFlightChanged(bool inFlight);
    // The beep sounded for `what`, which says why in a sentence for the
    // user: where no bell is heard, it is to be shown instead.
    void userAlerted(const std::string& what);

private:
    struct TransformClock {
        double start = 0;
        double sent = 0;
        std::uint64_t generation = 0;  // of the trigger that started it
    };
    using TextCallback = std::function<void(std::optional<std::string>)>;

    // A trigger arrived: the transform before it acts no more.
    void supersede();
    bool current(const TransformClock& clock) const { return clock.generation == generation_; }
    bool validIndex(long long index) const;
    void runQuery(long long index, std::optional<platform::RunningApp> front, bool fromMenu);
    // The window and text remembered when the action menu opened stand only
    // while that window (`front`) is still the active one.
    void forgetMenuTargetUnlessActive(const std::optional<platform::RunningApp>& front);
    void startTransform(const std::string& query, const std::string& menuTitle,
                        std::optional<platform::RunningApp> target, platform::Done finished);
    void sendRequest(const std::string& prompt, const TransformClock& clock,
                     platform::Done finished);
    void captureText(const TransformClock& clock, TextCallback done);
    void copyFromFrontmost(const TransformClock& clock, TextCallback done);
    void receiveDelta(const std::string& token, const TransformClock& clock,
                      const std::string& piece, platform::Done finished);
    void completeTransform(const std::string& token, const TransformClock& clock, bool stream,
                           const ChatResult& result, platform::Done finished);
    // The answer ended: its last pieces, then the whole answer or the error.
    void endAnswer(const std::string& token, const TransformClock& clock, bool stream,
                   const ChatResult& result, double deadline, platform::Done finished);
    void pasteError(const std::string& text, const TransformClock& clock, double deadline,
                    platform::Done finished);
    void pasteWholeAnswer(const std::string& answer, const TransformClock& clock, bool stream,
                          double deadline, platform::Done finished);
    // The target did not come back: the answer (or the error) is left on
    // the clipboard, and the user is told.
    void abandonAnswer(const ChatResult& result, const TransformClock& clock,
                       platform::Done finished);
    // Waits for the last paste to be taken (and a terminal's question to be
    // answered), then completeAnswer.
    void finishAnswer(const std::string& answer, const TransformClock& clock, bool stream,
                      platform::Done finished);
    // The whole answer on the clipboard, and the final line.
    void repasteUntaken(const std::string& answer, const TransformClock& clock, bool stream,
                        platform::Done finished);
    void completeAnswer(const std::string& answer, const TransformClock& clock, bool stream,
                        platform::Done finished);
    // A lost paste: the whole answer stays on the clipboard for the user.
    void leaveAnswerOnClipboard(const std::string& answer, const std::string& why,
                                const TransformClock& clock, platform::Done finished);
    void returnToPreviousApp(const TransformClock& clock, const std::string& purpose, int pauseMs,
                             platform::Done done);
    // `done(true)` once the target is ready for a paste; `done(false)` when
    // it is gone, `deadline` (the clock's seconds) passed or the wait was
    // ended by a newer transform.
    void awaitTarget(double deadline, std::function<void(bool ready)> done);
    // Pastes `text` into the target once it is ready: `done(false)` when it
    // is gone, the deadline passed, a paste was lost or the transform was
    // superseded.
    void pasteIntoTarget(const std::string& text, const TransformClock& clock, double deadline,
                         std::function<void(bool pasted)> done);
    // A streamed batch, typed only while the target is ready; otherwise it
    // waits for the target's return.
    void pasteBatch(const std::string& batch, std::function<void(bool pasted)> done);
    void holdUntilTargetIsBack();
    // Whether the next key may go to the target: the transform is current
    // and the target is ready.
    std::function<bool()> stillMeant();
    // The beep, and the sentence that says why to where it is not heard.
    void alert(const std::string& what);
    std::string targetName() const;
    std::string stamp(const TransformClock& clock);
    platform::TargetKeys keysOf(const std::optional<platform::RunningApp>& app) const;
    std::string networkStamp(const TransformClock& clock);
    void setWaitingRequest(std::optional<std::string> token);

    platform::TextTransfer& transfer_;
    platform::Applications& applications_;
    platform::Screens& screens_;
    platform::Feedback& feedback_;
    platform::Clock& clock_;
    SettingsStore& defaults_;
    const TemplateList& templates_;
    ChatClient& chat_;
    StepQueue steps_;
    StreamingPaste streaming_;
    Spinner spinner_;
    PasteTarget target_;
    std::uint64_t generation_ = 0;
    bool targetGone_ = false;  // of the transform in flight

    std::optional<platform::RunningApp> previousApp_;
    std::optional<std::string> preCopiedText_;
    std::optional<std::string> waitingRequestToken_;
    std::string waitingStreamText_;
    std::shared_ptr<ChatRequest> request_;
    // How the target of the transform in flight pastes.
    platform::TargetKeys pasteKeys_ = platform::TargetKeys::standard();
};

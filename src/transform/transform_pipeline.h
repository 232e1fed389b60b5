#pragma once

#include "platform/desktop_services.h"
#include "platform/target_keys.h"
#include "platform/text_transfer.h"
#include "transform/paste_target.h"
#include "transform/spinner.h"
#include "transform/step_queue.h"
#include "transform/streaming_paste.h"
#include "transform/transform.h"

#include <QObject>

#include <memory>
#include <optional>
#include <string>

class ChatClient;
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
    bool requestInFlight() const { return current_ && current_->awaitingAnswer(); }
    // No step running or waiting and no request in flight.
    bool idle() const { return steps_.idle() && !requestInFlight(); }
    std::size_t stepsWaiting() const { return steps_.waiting(); }
    const std::optional<std::string>& preCopiedText() const { return preCopiedText_; }
    const std::optional<platform::RunningApp>& previousApp() const { return previousApp_; }
    // The window the answer in flight goes to.
    const std::optional<platform::RunningApp>& target() const { return target_.window(); }
    // The pieces of the answer in flight received so far.
    const std::string& streamedText() const;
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
    using TransformPtr = std::shared_ptr<Transform>;
    using Stage = Transform::Stage;

    // A trigger arrived: the transform before it acts no more.
    void supersede();
    // Whether no trigger came since `transform` started.
    bool current(const Transform& transform) const { return transform.generation == generation_; }
    bool validIndex(long long index) const;
    void runQuery(long long index, std::optional<platform::RunningApp> front, bool fromMenu);
    // The window and text remembered when the action menu opened stand only
    // while that window (`front`) is still the active one.
    void forgetMenuTargetUnlessActive(const std::optional<platform::RunningApp>& front);
    // Moves `transform` on; a request going out or ending is announced.
    void setStage(Transform& transform, Stage stage);
    // The pipeline step running for `transform` is over.
    void endStep(Transform& transform);
    // Whether `transform` is still current; a superseded one's step ends here.
    bool carriesOn(Transform& transform);

    // --- capture and request (transform_capture.cpp)
    void startTransform(const std::string& query, const std::string& menuTitle,
                        std::optional<platform::RunningApp> target, platform::Done finished);
    void captureText(const TransformPtr& t);
    void onPreviousAppActivated(const TransformPtr& t, bool active);
    void copyFromFrontmost(const TransformPtr& t);
    void takeSelection(const TransformPtr& t);
    void onSelectionTaken(const TransformPtr& t, platform::TextTransfer::Selection taken);
    // What was read counts when it holds text; `missing` says why not.
    void acceptCopied(const TransformPtr& t, std::optional<std::string> text, const char* missing);
    // The capture is over: `t->text` holds the text, or nothing when none was taken.
    void onTextCaptured(const TransformPtr& t);
    void sendRequest(const TransformPtr& t);
    void queuePiece(const TransformPtr& t, const std::string& piece);
    void queueCompletion(const TransformPtr& t, const ChatResult& result);

    // --- the answer (transform_answer.cpp)
    void receiveDelta(const TransformPtr& t, const std::string& piece);
    void startStreamingPaste(const TransformPtr& t);
    void completeTransform(const TransformPtr& t);
    // The answer ended: its last pieces, then the whole answer or the error.
    void endAnswer(const TransformPtr& t);
    void onTargetBackForPieces(const TransformPtr& t, bool ready);
    void onPiecesFlushed(const TransformPtr& t);
    void pasteError(const TransformPtr& t);
    void onErrorPasted(const TransformPtr& t, bool pasted);
    void endWithError(const TransformPtr& t);
    void pasteWholeAnswer(const TransformPtr& t);
    void onWholeAnswerPasted(const TransformPtr& t, bool pasted);
    // The target did not come back: the answer (or the error) is left on
    // the clipboard, and the user is told.
    void abandonAnswer(const TransformPtr& t);
    // Waits for the last paste to be taken (and a terminal's question to be
    // answered), then completeAnswer.
    void finishAnswer(const TransformPtr& t);
    void onLastPasteTaken(const TransformPtr& t, bool taken);
    void onTerminalAnswered(const TransformPtr& t, bool back);
    // The whole answer on the clipboard again, once the window is back.
    void repasteUntaken(const TransformPtr& t);
    void onUntakenRepasted(const TransformPtr& t, bool pasted);
    // The clipboard left holding the whole answer, and the final line.
    void completeAnswer(const TransformPtr& t);
    void keepAnswerOnClipboard(const TransformPtr& t, const std::optional<std::string>& held);
    void onAnswerPasted(const TransformPtr& t);
    // A lost paste: the whole answer stays on the clipboard for the user.
    void leaveAnswerOnClipboard(const TransformPtr& t, std::string why);
    void onAnswerLeft(const TransformPtr& t);
    // Why an answer that was not pasted stays on the clipboard.
    std::string whyNotReturned(const Transform& t) const;

    // --- the target window (transform_answer.cpp)
    // Activates the previous application, then after a pause continues by
    // the transform's stage (onReturned).
    void returnToPreviousApp(const TransformPtr& t, const std::string& purpose);
    void onReturnActivated(const TransformPtr& t, bool active);
    void onReturned(const TransformPtr& t);
    // Continues by the transform's stage once its target is ready (true),
    // or gone, past `t->deadline` or the wait ended by a newer transform
    // (false): onTargetWaitOver.
    void awaitTarget(const TransformPtr& t);
    void onTargetWaitOver(const TransformPtr& t, bool ready);
    // Pastes the stage's text into the target once it is ready, then
    // onPasted: false when it is gone, the deadline passed, a paste was
    // lost or the transform was superseded.
    void pasteIntoTarget(const TransformPtr& t);
    void onTargetReadyForPaste(const TransformPtr& t, bool ready);
    void onPasteTyped(const TransformPtr& t, bool typed);
    void onPasted(const TransformPtr& t, bool pasted);
    // What the transform's stage pastes.
    const std::string& outgoingText(const Transform& t) const;
    // A streamed batch, typed only while the target is ready; otherwise it
    // waits for the target's return.
    void pasteBatch(const std::string& batch, std::function<void(bool pasted)> done);
    void holdUntilTargetIsBack(const TransformPtr& t);
    void onTargetBackForBatches(const TransformPtr& t, PasteTarget::Wait outcome);
    // Whether the next key may go to the target: no trigger came since
    // `generation` and the target is ready.
    std::function<bool()> stillMeant(std::uint64_t generation);

    // The beep, and the sentence that says why to where it is not heard.
    void alert(const std::string& what);
    std::string targetName() const;
    std::string stamp(const Transform& t);
    platform::TargetKeys keysOf(const std::optional<platform::RunningApp>& app) const;
    std::string networkStamp(const Transform& t);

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
    // The transform of the latest trigger, until the next one.
    TransformPtr current_;

    std::optional<platform::RunningApp> previousApp_;
    std::optional<std::string> preCopiedText_;
};

#pragma once

#include "platform/desktop_services.h"
#include "transform/keystrokes.h"
#include "transform/spinner.h"
#include "transform/step_queue.h"
#include "transform/streaming_paste.h"
#include "transform/target_keys.h"

#include <QObject>

#include <memory>
#include <optional>
#include <string>

class ChatClient;
class ChatRequest;
class ChatResult;
class QAction;
class SettingsStore;
class TemplateList;

// One transform of the user's selected text by one prompt template: capture
// the text (from the action menu's early copy, or by copying it now), build
// the prompt, send it, and paste the answer — streamed in batches or whole —
// or an error text back into the application the text came from. Every step
// is logged with its time since the start.
//
// Nothing here blocks the main thread: each pause and wait of the desktop is
// a step continued by a timer or an event, and the steps run one at a time
// (StepQueue). A newer transform supersedes an older one: the older request
// is cancelled and its late pieces change nothing.
class TransformPipeline : public QObject {
    Q_OBJECT

public:
    static constexpr int kCopyTimeoutMs = 800;

    TransformPipeline(platform::DesktopServices& desktop, SettingsStore& defaults,
                      const TemplateList& templates, ChatClient& chat, QObject* parent = nullptr);
    ~TransformPipeline() override;

    // The main hotkey: remember the frontmost application, copy its
    // selection, then ask for the action menu (actionMenuRequested).
    void showActionMenu();
    // An action-menu entry was chosen: its data is the template's index.
    void handleMenuItem(const QAction* entry);
    // An action hotkey: runs the template at `index` on the selection of the
    // active window; nothing for an index outside the list.
    void handleQueryAction(long long index);
    // One transform, queued behind the steps already waiting.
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
    // The target did not take the paste: the answer is on the clipboard.
    void answerLeftOnClipboard();

private:
    struct TransformClock {
        double start = 0;
        double sent = 0;
    };
    using TextCallback = std::function<void(std::optional<std::string>)>;

    void runQuery(long long index, std::optional<platform::RunningApp> front, bool fromMenu);
    // The window and text remembered when the action menu opened stand only
    // while that window (`front`) is still the active one.
    void forgetMenuTargetUnlessActive(const std::optional<platform::RunningApp>& front);
    void startTransform(const std::string& query, const std::string& menuTitle,
                        platform::Done finished);
    void sendRequest(const std::string& prompt, const TransformClock& clock,
                     platform::Done finished);
    void captureText(const TransformClock& clock, TextCallback done);
    void copyFromFrontmost(const TransformClock& clock, TextCallback done);
    void receiveDelta(const std::string& token, const TransformClock& clock,
                      const std::string& piece, platform::Done finished);
    void completeTransform(const std::string& token, const TransformClock& clock, bool stream,
                           const ChatResult& result, platform::Done finished);
    void finishAnswer(const std::string& answer, const TransformClock& clock, bool stream,
                      platform::Done finished);
    // A lost paste: the whole answer stays on the clipboard for the user.
    void leaveAnswerOnClipboard(const std::string& answer, const TransformClock& clock,
                                platform::Done finished);
    void returnToPreviousApp(const TransformClock& clock, const std::string& purpose, int pauseMs,
                             platform::Done done);
    std::string stamp(const TransformClock& clock);
    TargetKeys keysOf(const std::optional<platform::RunningApp>& app) const;
    std::string networkStamp(const TransformClock& clock);
    void setWaitingRequest(std::optional<std::string> token);

    platform::DesktopServices& desktop_;
    SettingsStore& defaults_;
    const TemplateList& templates_;
    ChatClient& chat_;
    StepQueue steps_;
    Pasteboard pasteboard_;
    StreamingPaste streaming_;
    Spinner spinner_;

    std::optional<platform::RunningApp> previousApp_;
    std::optional<std::string> preCopiedText_;
    std::optional<std::string> waitingRequestToken_;
    std::string waitingStreamText_;
    std::shared_ptr<ChatRequest> request_;
    // How the target of the transform in flight pastes.
    TargetKeys pasteKeys_ = TargetKeys::standard();
};

#pragma once

#include "platform/desktop_services.h"
#include "platform/target_keys.h"
#include "providers/error_value.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

class ChatRequest;

// One transform of the user's selected text, from the trigger to its last
// step: what it works on, how far it got, and what it received. The pipeline
// holds the one in flight and advances it by events; every asynchronous step
// holds a pointer to the transform it belongs to, so a superseded one's late
// steps find their own state, never the newer one's.
struct Transform {
    enum class Stage {
        capturing,      // its window's selection is taken
        requesting,     // the request is out, no piece of the answer yet
        streaming,      // pieces of the answer arrive
        endingPieces,   // the answer is complete; the pieces still gathered go in
        pastingError,   // the error text goes in
        pastingAnswer,  // the whole answer goes in
        repasting,      // a paste untaken as the focus left goes in again
        finishing,      // the last paste is taken; the clipboard keeps the answer
        confirming,     // a terminal asks whether to paste; the user answers it
        done,
    };

    Transform() = default;
    Transform(const Transform&) = delete;
    Transform& operator=(const Transform&) = delete;

    // Whether the request is out and its answer has not ended.
    bool awaitingAnswer() const { return stage == Stage::requesting || stage == Stage::streaming; }
    const std::string& answer() const { return result->text(); }

    std::uint64_t generation = 0;  // of the trigger that started it
    double start = 0;              // the clock's seconds
    double sent = 0;               // when the request went out

    std::optional<platform::RunningApp> target;  // the window the text came from
    std::string query;                           // the template's body
    std::string menuTitle;
    // How the target copies and pastes.
    platform::TargetKeys pasteKeys = platform::TargetKeys::standard();
    bool targetGone = false;

    std::optional<std::string> text;  // the captured selection
    bool stream = false;
    std::shared_ptr<ChatRequest> request;
    // Pieces waiting for their step, one batch per step; pieces that arrive
    // while the last batch's step waits join that batch.
    std::deque<std::string> pieceBatches;
    bool lastBatchJoinable = false;
    bool firstPieceQueued = false;
    std::string streamed;              // the pieces received so far
    std::optional<ChatResult> result;  // the answer or the error, once complete
    std::string errorText;             // the error as the user reads it
    std::string whyNotPasted;          // why the answer was left on the clipboard
    double deadline = 0;               // the target's return, in the clock's seconds

    Stage stage = Stage::capturing;
    // Ends the pipeline step running for it now.
    platform::Done finished;
};

#pragma once

#include "e2e/child_process.h"

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// An application the user works in on any desktop of the end-to-end suites,
// with a document of lines; line 2 is the one the user selects and
// transforms. Each desktop's targets add how they are found, focused and
// driven there.
class DocumentTarget {
public:
    // Wakes the application if it was stopped, and stops it.
    virtual ~DocumentTarget();
    DocumentTarget(const DocumentTarget&) = delete;
    DocumentTarget& operator=(const DocumentTarget&) = delete;

    const std::string& name() const { return name_; }
    // The process that shows the window, reads the keys and pastes.
    virtual pid_t pid() const { return process_->pid(); }

    // Waits until the window holds the keyboard focus.
    virtual bool waitForFocus(std::chrono::milliseconds bound = std::chrono::seconds(10)) = 0;

    // The document as it is now.
    virtual std::string contents() = 0;
    // Reads the document until it is `expected` or `bound` passed; the last reading.
    std::string waitForContents(const std::string& expected,
                                std::chrono::milliseconds bound = std::chrono::seconds(10));

    // Terminals paste into a program's input; the others replace the selection.
    virtual bool isTerminal() const { return false; }
    // The document `before` once `answer` replaced line 2 (a terminal: once
    // its program has read `answer`).
    virtual std::string withAnswer(const std::string& before, const std::string& answer) const;
    // The text the user selects (line 2) in the document `before`.
    virtual std::string selectedLine(const std::string& before) const;
    // Whether `after` is `before` untouched, or with the selected line
    // replaced by an exact beginning of `answer`: nothing lost inside,
    // doubled or put elsewhere.
    bool isUntouchedOrPrefix(const std::string& before, const std::string& after,
                             const std::string& answer) const;
    // Whether the application (and a terminal's foreground program) still runs.
    virtual bool stillRunning();

    // What the application wrote, for a failure report.
    std::vector<std::string> output() const { return process_->lines(); }

protected:
    DocumentTarget(std::string name, std::string text)
        : name_(std::move(name)), text_(std::move(text)) {}

    std::string name_;
    std::string text_;  // the document as it started
    std::unique_ptr<ChildProcess> process_;
};

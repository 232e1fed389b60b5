/*
 * Gives every document target its shared behaviour: shutdown, polling the document, and the line-2
 * model of where an answer lands. Subclasses supply contents() and may override withAnswer and
 * selectedLine for documents shaped otherwise. isUntouchedOrPrefix judges a partly pasted document
 * line by line, or for terminals by the text appended.
 */
#include "e2e/document_target.h"

#include "e2e/document_lines.h"
#include "e2e/stream_runs.h"
#include "support/wait_until.h"

#include <signal.h>

using namespace std::chrono_literals;

DocumentTarget::~DocumentTarget() {
    if (process_) {
        // Continued first, so a process a test stopped can respond while stop waits up to 5
        // seconds.
        process_->signal(SIGCONT);
        process_->stop(5s);
    }
}

std::string DocumentTarget::waitForContents(const std::string& expected,
                                            std::chrono::milliseconds bound) {
    return readUntil([this] { return contents(); }, expected, bound);
}

std::string DocumentTarget::withAnswer(const std::string& before, const std::string& answer) const {
    return withLine2(before, answer);
}

std::string DocumentTarget::selectedLine(const std::string& before) const {
    return line2(before);
}

bool DocumentTarget::isUntouchedOrPrefix(const std::string& before, const std::string& after,
                                         const std::string& answer) const {
    if (after == before) {
        return true;
    }
    if (isTerminal()) {
        // A terminal only appends: before "ab", after "abThi", answer "This" passes, since the
        // added "Thi" begins the answer.
        return startsWith(after, before) && startsWith(answer, after.substr(before.size()));
    }
    const std::vector<std::string> was = linesOf(before);
    const std::vector<std::string> now = linesOf(after);
    if (was.size() != now.size() || was.size() < 2) {
        return false;
    }
    for (std::size_t i = 0; i < was.size(); ++i) {
        if (i != 1 && was[i] != now[i]) {
            return false;
        }
    }
    return startsWith(answer, now[1]);
}

bool DocumentTarget::stillRunning() {
    return process_ && process_->running();
}

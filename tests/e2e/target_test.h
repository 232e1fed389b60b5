#pragma once

#include "e2e/fixture.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;

inline const std::string kMenuHotkey = "ctrl+alt+super+space";
inline const std::string kDoneLine = "Готово: ответ вставлен";

// A terminal's line selection may carry its line break into the prompt.
inline std::string withoutLineBreak(std::string text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// The outcome of one case on one target, printed as one line when the test
// ends, however it ends.
class CompatRecord {
public:
    CompatRecord(std::string target, std::string name)
        : target_(std::move(target)), name_(std::move(name)) {}
    ~CompatRecord() {
        std::ostringstream line;
        line << "[compat] target=" << target_ << " case=" << name_
             << " result=" << (::testing::Test::HasFailure() ? "fail" : "pass")
             << " runs=" << runs() << " exact=" << count(Outcome::Exact)
             << " untouched=" << count(Outcome::Untouched) << " lost=" << count(Outcome::Lost)
             << " doubled=" << count(Outcome::Doubled) << " misplaced=" << count(Outcome::Misplaced)
             << " told=" << told_;
        if (!note_.empty()) {
            line << " note=" << note_;
        }
        std::cout << line.str() << std::endl;
    }

    void add(Outcome outcome) { outcomes_.push_back(outcome); }
    // A run the application gave up on and told the user about: counted
    // apart from the outcomes, which are those of runs that claim success.
    void addTold() { ++told_; }
    // A change after the run was judged (a late paste) re-judges it.
    void rejudgeLast(Outcome outcome) { outcomes_.back() = outcome; }
    bool empty() const { return outcomes_.empty(); }
    void note(const std::string& text) { note_ = text; }

private:
    std::size_t runs() const { return outcomes_.size() + told_; }
    std::size_t count(Outcome outcome) const {
        return static_cast<std::size_t>(std::count(outcomes_.begin(), outcomes_.end(), outcome));
    }

    std::string target_;
    std::string name_;
    std::vector<Outcome> outcomes_;
    std::size_t told_ = 0;
    std::string note_;
};

// One target of the table: skipped when not chosen or not installed.
class TargetTest : public EndToEndTest {
protected:
    void skipUnlessAvailable(const std::string& name) {
        if (!isTargetChosen(name)) {
            GTEST_SKIP() << name << " is not in QUILLOAI_E2E_TARGETS";
        }
        if (!isTargetInstalled(name)) {
            GTEST_SKIP() << name << " is not installed";
        }
    }

    // The application (streaming its answers) and the target with the three-line document.
    Target& startOn(const std::string& name) {
        writeSettings(true);
        startApp();
        return startTarget(name, documentWith(kSentence));
    }

    // Selects line 2 of `target`, whose document is `before`, as the user does.
    void selectSentence(Target& target, const std::string& before) {
        ASSERT_TRUE(target.waitForFocus()) << target.name() << " is not the focused window";
        target.selectLine(2);
        ASSERT_TRUE(target.waitForSelection(target.selectedLine(before)))
            << "line 2 of " << target.name() << " is not selected; PRIMARY holds \""
            << desktop().readSelection("PRIMARY").value_or("<nothing>") << "\"";
    }

    // Selects line 2 of `target` (its document `before`), has the server
    // stream `pieces` `gap` apart, presses Ctrl+Alt+Super+1 and waits until
    // the first piece is pasted.
    void streamIntoSentence(Target& target, const std::string& before,
                            const std::vector<std::string>& pieces, std::chrono::milliseconds gap) {
        selectSentence(target, before);
        if (HasFatalFailure()) {
            return;
        }
        server_.enqueue(ScriptedResponse::openAIStream(pieces, true, gap));
        ASSERT_TRUE(desktop().pressHotkey("ctrl+alt+super+1"));
        ASSERT_TRUE(app_->waitForLog("Эмуляция вставки")) << "the first piece was not pasted";
    }

    // Waits until the transform number `run` (from 1) has ended: the answer
    // is in; or, the spinner gone, an error or a give-up ended the transform.
    // The network answer alone is not the end: its last paste may still wait.
    bool waitForTransformEnd(std::size_t run, std::chrono::milliseconds bound = 60s) {
        return waitUntil(
            [&] {
                const std::vector<std::string> log = app_->log();
                std::size_t starts = 0;
                auto line = log.begin();
                for (; line != log.end() && starts < run; ++line) {
                    starts += startsWith(*line, "Старт: ") ? 1 : 0;
                }
                if (starts < run) {
                    return false;
                }
                bool over = false;
                for (; line != log.end(); ++line) {
                    if (startsWith(*line, kDoneLine)) {
                        return true;
                    }
                    // Otherwise a transform ends on an error or on giving
                    // up ("Готово: ответ не вставлен…"), once the spinner is gone.
                    over = over || startsWith(*line, "Ошибка") || startsWith(*line, "Готово");
                }
                return over && shownPopup() == XCB_NONE;
            },
            bound);
    }

    // Opens the action menu at the pointer and waits for it.
    bool openActionMenu() {
        return desktop().pressHotkey(kMenuHotkey) &&
               waitUntil([this] { return shownPopup() != XCB_NONE; });
    }

    std::string lastLogLine() {
        const std::vector<std::string> log = app_->log();
        return log.empty() ? std::string() : log.back();
    }

    std::string promptSelection() {
        return withoutLineBreak(selectedTextOf(server_.requests().back()));
    }
};

// A case on the target GetParam(): skipped when it is not chosen or not installed.
class OnTarget : public TargetTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        skipUnlessAvailable(GetParam());
        if (!IsSkipped()) {
            TargetTest::SetUp();
        }
    }
};

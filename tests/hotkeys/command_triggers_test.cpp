// The command-line triggers that stand in for the hotkeys where the desktop
// binds keys to commands: what each asks for, and its log line.
#include "hotkeys/command_triggers.h"
#include "support/log_capture.h"

#include <QSignalSpy>

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace {

using ::testing::ElementsAreArray;

// Each case builds a fresh LogCapture, CommandTriggers and spies, so no counts carry over between
// cases. `--run N` asks for template N-1 (`--run 1` gives 0 and `--run 9` gives 8). `--run 12` and
// `--menus` emit nothing and log nothing, which shows that only exact triggers and the run numbers
// 1 to 9 are taken.
TEST(CommandTriggers, EachTriggerAsksForWhatItsHotkeyRuns) {
    struct Case {
        const char* trigger;
        int menus;
        int settings;
        std::vector<long long> templates;
        std::vector<std::string> logLines;
    };
    const std::vector<Case> cases = {
        {"--menu", 1, 0, {}, {"Команда: --menu"}},
        {"--run 1", 0, 0, {0}, {"Команда: --run 1"}},
        {"--run 9", 0, 0, {8}, {"Команда: --run 9"}},
        {"--settings", 0, 1, {}, {"Команда: --settings"}},
        {"--run 12", 0, 0, {}, {}},
        {"--menus", 0, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trigger);
        LogCapture logs;
        CommandTriggers triggers;
        QSignalSpy menu(&triggers, &CommandTriggers::menuRequested);
        QSignalSpy settings(&triggers, &CommandTriggers::settingsRequested);
        std::vector<long long> templates;
        QObject::connect(&triggers, &CommandTriggers::templateRequested,
                         [&templates](long long index) { templates.push_back(index); });
        // Emissions happen inside run() itself, because the counts are checked right after with no
        // event loop turned.
        triggers.run(QString::fromUtf8(c.trigger));
        EXPECT_EQ(menu.count(), c.menus);
        EXPECT_EQ(settings.count(), c.settings);
        EXPECT_EQ(templates, c.templates);
        EXPECT_THAT(logs.lines(), ElementsAreArray(c.logLines));
    }
}

}  // namespace

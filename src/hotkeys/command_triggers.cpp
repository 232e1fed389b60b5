/*
 * Maps a trigger text to its signal and logs it; "--run N" asks for the 0-based index N − 1, so
 * "--run 1" is template 0.
 */
#include "hotkeys/command_triggers.h"

#include "core/log.h"
#include "core/url_handoff.h"

#include <optional>
#include <string>

void CommandTriggers::run(const QString& trigger) {
    if (trigger == kMenuTrigger) {
        log("Команда: --menu");
        emit menuRequested();
    } else if (trigger == kSettingsTrigger) {
        log("Команда: --settings");
        emit settingsRequested();
    } else if (const std::optional<int> number = runTriggerNumber(trigger)) {
        log("Команда: --run " + std::to_string(*number));
        emit templateRequested(*number - 1);
    }
}

#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

// An editor's document kept in a file, on either desktop: the file is read
// back once the editor has saved it with the keys a user presses.

// Whether an editor's window title marks unsaved changes: "*name" (GTK
// editors) or "name * — KWrite".
bool titleMarksUnsavedChanges(const std::string& title);

// What one desktop offers for it.
struct EditorWindow {
    std::function<std::string()> title;  // the window's title now
    std::function<bool()> pressSave;     // the keys a user saves with (Ctrl+S)
    // Waits for a condition, at most the bound; whether it held.
    std::function<bool(const std::function<bool()>&, std::chrono::milliseconds)> waitFor;
};

// The document in `file` as the editor has it: while the title marks unsaved
// changes, saved first (the title clean again and the file rewritten).
std::string readEditorFile(const std::filesystem::path& file, const EditorWindow& window);

// How an editor target is started: the command (the file's path goes last)
// and the environment it needs on top of the test's.
struct EditorLaunch {
    std::vector<std::string> command;
    std::map<std::string, std::string> environment;
};

// gedit: its own instance (no D-Bus name), its settings in a key file below
// `configHome`, where long lines are not wrapped (End goes to the end of the
// line, not of the row on screen).
EditorLaunch geditLaunch(const std::filesystem::path& configHome);

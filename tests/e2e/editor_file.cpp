/*
 * Reads back the document an editor keeps in a file, after making sure the editor has saved it.
 * When the window title shows unsaved changes, it presses save, waits for the title to clear, then
 * waits for the file's stat stamp to differ from the one taken before. It also writes gedit's
 * key-file settings and returns the command and environment that start gedit with them.
 */
#include "e2e/editor_file.h"

#include "support/temp_dir.h"

#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

// What tells a saved file from the one before: a save rewrites it in place.
struct FileStamp {
    // Each field stays -1 when stat fails, so a file missing before the save and present after it
    // still compares as changed.
    long long modifiedNs = -1;
    long long changedNs = -1;
    long long size = -1;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return {};
    }
    // Both times are in nanoseconds: tv_sec 2 and tv_nsec 5 give 2000000005.
    return {info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec,
            info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec,
            static_cast<long long>(info.st_size)};
}

}  // namespace

bool titleMarksUnsavedChanges(const std::string& title) {
    // "*notes.txt" matches the prefix test; "notes.txt * — KWrite" matches the " * " search.
    return title.starts_with("*") || title.find(" * ") != std::string::npos;
}

std::string readEditorFile(const std::filesystem::path& file, const EditorWindow& window) {
    if (titleMarksUnsavedChanges(window.title())) {
        const FileStamp before = stampOf(file);
        window.pressSave();
        window.waitFor([&] { return !titleMarksUnsavedChanges(window.title()); }, 10s);
        // A clean title alone is not taken as proof that the file was written; the read waits
        // until its stamp has moved away from the one taken before the save.
        window.waitFor([&] { return !(stampOf(file) == before); }, 2s);
    }
    return readFile(file);
}

EditorLaunch geditLaunch(const std::filesystem::path& configHome) {
    writeFile(configHome / "glib-2.0" / "settings" / "keyfile",
              "[org/gnome/gedit/preferences/editor]\nwrap-mode='none'\n");
    return {{"gedit", "--standalone"}, {{"GSETTINGS_BACKEND", "keyfile"}}};
}

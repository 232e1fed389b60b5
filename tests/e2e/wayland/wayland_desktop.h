#pragma once

#include "support/sway_server.h"
#include "support/wait_until.h"

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A rectangle of an output, in its pixels.
struct PixelBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PixelBox&) const = default;
};
std::ostream& operator<<(std::ostream& out, const PixelBox& box);

// The user's Wayland desktop for one test program: a headless sway whose
// configuration binds Ctrl+Alt+Super+1 to `quilloai --run 1` and
// Ctrl+Alt+Super+Space to `quilloai --menu` (as a user binds them), and the
// user's hands: one virtual keyboard (quillo-test-keys) kept for the run.
// The bound commands run with sway's environment: they find the running
// application in sway's runtime folder, which clientEnvironment() hands on.
class WaylandDesktop {
public:
    WaylandDesktop(const std::string& appBinary, const std::string& keysHelper);
    ~WaylandDesktop();
    WaylandDesktop(const WaylandDesktop&) = delete;
    WaylandDesktop& operator=(const WaylandDesktop&) = delete;

    SwayServer& sway() { return sway_; }
    // What a client of this desktop needs in its environment.
    std::map<std::string, std::string> clientEnvironment() const;

    // Strokes each combination ("ctrl+shift+r Return"), then waits until the
    // compositor has them; false when the helper refused or ended.
    bool keys(const std::string& combos);
    // Types ASCII `text` the same way.
    bool type(const std::string& text);

    // The window that holds the keyboard focus, from one reading of sway's tree.
    struct Window {
        pid_t pid = -1;
        std::string appId;
    };
    std::optional<Window> focusedWindow() const;
    // Its process.
    std::optional<pid_t> focusedPid() const;
    // Whether sway shows a window of process `pid` (a toplevel in its tree).
    bool hasWindowOf(pid_t pid) const;
    // The title of process `pid`'s window; nothing when sway shows none.
    std::optional<std::string> titleOf(pid_t pid) const;
    // One line per window of sway's tree: application id, process, focus.
    std::string windowList() const;
    // The application id of the focused window; empty when none.
    std::string focusedAppId() const;
    // The pixels (binary PPM) of a `size` × `size` square at the centre of
    // the first output, from grim; nothing when the screenshot failed.
    std::optional<std::string> centreSquare(int size) const;
    // The first output's pixels, from grim; nothing when the screenshot failed.
    struct Screenshot {
        int width = 0;
        int height = 0;
        std::string rgb;  // three bytes a pixel, rows top first
    };
    std::optional<Screenshot> screenshot() const;
    // What `selection` ("primary" or "clipboard") holds, read as any other
    // client reads it (wl-paste, through data-control: no focus taken).
    std::optional<std::string> readSelection(const std::string& selection) const;

private:
    bool command(const std::string& line);
    std::optional<std::string> grim(const std::vector<std::string>& args) const;

    SwayServer sway_;
    pid_t keys_ = -1;
    int keysIn_ = -1;
    FILE* keysOut_ = nullptr;
};

// The smallest box holding every pixel of `within` that differs between two
// screenshots of one size; nothing when none does.
std::optional<PixelBox> changedBox(const WaylandDesktop::Screenshot& before,
                                   const WaylandDesktop::Screenshot& after, const PixelBox& within);

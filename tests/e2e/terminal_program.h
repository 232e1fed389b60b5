#pragma once

#include "support/temp_dir.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// What a terminal target runs (on X11 and on Wayland): a program that prints the document's lines
// and then reads what is typed into a file with cat. Input is read as it
// comes (no line editing) and not echoed, so the printed lines stay where
// they are; Ctrl+C still interrupts it.
struct TerminalProgram {
    std::filesystem::path received;      // what cat has read
    std::filesystem::path programPid;    // the shell's pid, then cat's (exec)
    std::vector<std::string> arguments;  // the command the terminal runs
};

inline TerminalProgram terminalProgram(const std::filesystem::path& folder,
                                       const std::string& text) {
    TerminalProgram program{folder / "received.txt", folder / "program.pid", {}};
    const std::filesystem::path script = folder / "program.sh";
    writeFile(script,
              "printf '%s' \"$3\"\n"
              ": > \"$1\"\n"
              "stty -icanon -echo min 1 time 0\n"
              "echo $$ > \"$2\"\n"
              "exec cat > \"$1\"\n");
    program.arguments = {"sh", script.string(), program.received.string(),
                         program.programPid.string(), text};
    return program;
}

// Whether the program (cat) still runs: not ended, not a zombie.
inline bool terminalProgramRunning(const TerminalProgram& program) {
    const std::string text = readFile(program.programPid);
    const pid_t cat = text.empty() ? -1 : static_cast<pid_t>(std::atoi(text.c_str()));
    if (cat <= 0 || ::kill(cat, 0) != 0) {
        return false;
    }
    std::ifstream status("/proc/" + std::to_string(cat) + "/stat");
    std::string pid;
    std::string command;
    std::string state;
    status >> pid >> command >> state;
    return state != "Z" && command == "(cat)";
}

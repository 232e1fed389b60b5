#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A program the test starts, with environment variables of its own. Its
// standard error (and output) can be captured line by line; it is stopped
// (SIGTERM, then SIGKILL) when the object goes away, whatever happened.
class ChildProcess {
public:
    enum class Output { Discard, Capture };
    // Its standard input: nothing (/dev/null), or a pipe the test writes to.
    enum class Input { None, Pipe };

    ChildProcess(const std::vector<std::string>& command,
                 const std::map<std::string, std::string>& environment,
                 Output output = Output::Discard, Input input = Input::None);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The lines written so far (captured output only), without line breaks.
    std::vector<std::string> lines() const;
    // Everything written so far (captured output only), byte for byte.
    std::string text() const;
    // Waits until at least `count` lines satisfy `match`; false after `bound`.
    bool waitForLines(const std::function<bool(const std::string&)>& match, std::size_t count,
                      std::chrono::milliseconds bound) const;
    // Waits until a line equal to `line` was written `count` times.
    bool waitForLine(const std::string& line, std::size_t count = 1,
                     std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

    // Waits for the program to end by itself; its exit status, or nothing
    // when it still runs after `bound` (or died by a signal: -signal).
    std::optional<int> waitForExit(std::chrono::milliseconds bound);
    // SIGTERM, a bounded wait, then SIGKILL; the exit status as above.
    std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    bool running();
    // Sends `signal` to the program (SIGSTOP, SIGCONT...); false when it has ended.
    bool signal(int signal);
    // Writes `text` to its standard input (Input::Pipe); false when it could not.
    bool writeInput(const std::string& text);

private:
    void readOutput(int fd);

    pid_t pid_ = -1;
    int input_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string text_;
    std::string pending_;
    std::vector<std::string> lines_;
};

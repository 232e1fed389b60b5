/*
 * Starts a program with fork and execvpe, its environment being this process's variables with the
 * given ones laid over them, its standard input and output wired to pipes or /dev/null. When
 * output is captured, a reader thread appends the pipe's bytes to the whole text and splits them
 * into lines under the mutex, waking waiters through the condition variable. Exit is found by
 * polling waitpid without blocking, and the status is kept once known, so later calls return it at
 * once. The destructor closes the input pipe, stops the program, then joins the reader, which ends
 * at end of file.
 */
#include "e2e/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

using namespace std::chrono_literals;

ChildProcess::ChildProcess(const std::vector<std::string>& command,
                           const std::map<std::string, std::string>& environment, Output output,
                           Input input) {
    int fds[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe's own ends out of the exec'd program, which holds only its copies
    // on descriptors 0 to 2.
    if (output == Output::Capture && ::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    int in[2] = {-1, -1};
    if (input == Input::Pipe && ::pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Everything the child needs is built before the fork: other threads of
    // this process may hold the allocator's lock, so the child only execs.
    std::map<std::string, std::string> merged;
    // Entries without '=' are skipped; a name also given in `environment` takes the given value,
    // and the map orders the result by name.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        const std::size_t equals = variable.find('=');
        if (equals != std::string::npos) {
            merged[variable.substr(0, equals)] = variable.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : environment) {
        merged[name] = value;
    }
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : merged) {
        envStrings.push_back(name + "=" + value);
    }
    // envp and argv point into envStrings and args, which live until the constructor returns, past
    // the child's execvpe.
    std::vector<char*> envp;
    for (std::string& variable : envStrings) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int sink = output == Output::Capture ? fds[1] : devNull;
    const int source = input == Input::Pipe ? in[0] : devNull;

    // The child only duplicates descriptors and execs; if execvpe fails it exits with 127, which
    // waitForExit then reports.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(source, 0);
        ::dup2(sink, 1);
        ::dup2(sink, 2);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(devNull);
    // The parent keeps only the write end; the read end lives on in the child as its standard
    // input.
    if (input == Input::Pipe) {
        ::close(in[0]);
        input_ = in[1];
    }
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    // Closing the parent's write end is what lets read return 0 once the child and its descendants
    // are gone; without it the reader, and so the destructor, would wait forever.
    if (output == Output::Capture) {
        ::close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] { readOutput(fd); });
    }
}

ChildProcess::~ChildProcess() {
    if (input_ >= 0) {
        ::close(input_);
    }
    stop(2s);
    if (reader_.joinable()) {
        reader_.join();
    }
}

// For chunks "ab\nc" then "d\n", lines_ gets "ab" and then "cd"; the unfinished "c" waits in
// pending_.
void ChildProcess::readOutput(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(n));
        pending_.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end = pending_.find('\n'); end != std::string::npos;
             end = pending_.find('\n')) {
            lines_.push_back(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
        changed_.notify_all();
    }
    ::close(fd);
    // The writer is gone: every program started with this pipe has ended.
    std::lock_guard lock(mutex_);
    // A last line without a line break is still counted.
    if (!pending_.empty()) {
        lines_.push_back(pending_);
        pending_.clear();
    }
    changed_.notify_all();
}

std::vector<std::string> ChildProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string ChildProcess::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

bool ChildProcess::waitForLines(const std::function<bool(const std::string&)>& match,
                                std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked at once and after each wakeup; false only when `bound` passes with
    // fewer than `count` matches.
    return changed_.wait_for(lock, bound, [&] {
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), match)) >=
               count;
    });
}

bool ChildProcess::waitForLine(const std::string& line, std::size_t count,
                               std::chrono::milliseconds bound) const {
    return waitForLines([&line](const std::string& l) { return l == line; }, count, bound);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds bound) {
    // A pid_ of zero or less means no child exists, so nothing is waited for.
    if (status_ || pid_ <= 0) {
        return status_;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // exit(3) gives 3; death by SIGTERM (15) gives -15.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return status_;
        }
        // With a bound of 0 ms this checks exactly once.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
}

bool ChildProcess::running() {
    return pid_ > 0 && !waitForExit(0ms);
}

bool ChildProcess::signal(int signal) {
    return running() && ::kill(pid_, signal) == 0;
}

std::optional<int> ChildProcess::stop(std::chrono::milliseconds grace) {
    if (!running()) {
        return status_;
    }
    // A program the test stopped must run again to see SIGTERM.
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    // Only when SIGTERM is not obeyed within `grace` does SIGKILL follow, with up to 5 s more to
    // reap.
    if (const std::optional<int> status = waitForExit(grace)) {
        return status;
    }
    ::kill(pid_, SIGKILL);
    return waitForExit(5s);
}

bool ChildProcess::writeInput(const std::string& text) {
    std::size_t written = 0;
    // A short write moves on by the bytes written; without an input pipe nothing is written and
    // false is returned.
    while (input_ >= 0 && written < text.size()) {
        const ssize_t n = ::write(input_, text.data() + written, text.size() - written);
        if (n <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return input_ >= 0;
}

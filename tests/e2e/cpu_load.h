#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

// Every core busy, as a build and other programs keep a machine: one
// busy-looping process per core plus one, at the ordinary priority. They
// are the test's own children, bounded in time three ways: stopped by their
// process ids when the object goes away, ended by the kernel when the test
// process dies, and by their own alarm after `bound` whatever happens.
class CpuLoad {
public:
    explicit CpuLoad(std::chrono::seconds bound) {
        const std::size_t spinners = cores() + 1;
        const pid_t parent = ::getpid();
        for (std::size_t i = 0; i < spinners; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                // Only async-signal-safe calls here: other threads of the
                // test may hold locks.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent) {
                    ::_exit(0);
                }
                ::alarm(static_cast<unsigned>(bound.count()));
                spin();
            }
            if (pid > 0) {
                pids_.push_back(pid);
            }
        }
    }

    ~CpuLoad() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
        }
        for (const pid_t pid : pids_) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }

    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;

    std::size_t spinners() const { return pids_.size(); }

    // The cores this process may run on.
    static std::size_t cores() {
        cpu_set_t set;
        if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
            return static_cast<std::size_t>(CPU_COUNT(&set));
        }
        const unsigned n = std::thread::hardware_concurrency();
        return n > 0 ? n : 1;
    }

private:
    [[noreturn]] static void spin() {
        volatile unsigned long counter = 0;
        for (;;) {
            counter = counter + 1;
        }
    }

    std::vector<pid_t> pids_;
};

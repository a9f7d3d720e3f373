#pragma once
// A daemon (or any program) run as a real child process, its standard output
// and standard error collected for assertions. Under emulation
// ($QUORIN_LAUNCHER, e.g. "qemu-mipsel -L <sysroot>") the program runs behind
// the launcher, and LD_PRELOAD is handed to the guest instead of the launcher.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

struct ProcessOptions {
    std::map<std::string, std::string> env;  // added to (or replacing) the inherited environment
    std::vector<std::string> path_prefix;    // directories put first on PATH
    std::string cwd;
    bool emulated = true;                    // run behind $QUORIN_LAUNCHER when set
    bool stdout_unread = false;              // stdout a pipe whose reader has already closed
};

class Process {
public:
    Process() = default;
    ~Process();  // SIGKILLs and reaps a child that is still running
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // Starts `program` with `args` (argv[1..]). 0 or 1.
    int start(const std::string &program, const std::vector<std::string> &args, const ProcessOptions &options = {});

    pid_t pid() const { return pid_; }
    bool running();
    int signal(int sig) const;

    // Exit status as a shell reports it: the code, or 128 + signal number.
    // -1 when the process has not ended within `timeout`.
    int wait_exit(std::chrono::milliseconds timeout);

    // Everything written so far to stdout (and, separately, stderr).
    std::string output() const;
    std::string errors() const;
    // Waits until `text` occurs in stdout at least `count` times. true when it did.
    bool wait_for_output(const std::string &text, std::chrono::milliseconds timeout, int count = 1) const;
    int count_output(const std::string &text) const;

private:
    void collect(int fd, std::string *sink);

    pid_t pid_ = -1;
    int status_ = -1;
    mutable std::mutex mutex_;
    std::string out_;
    std::string err_;
    std::atomic<bool> stop_reading_{false};
    std::atomic<int> streams_closed_{0};
    std::thread out_thread_;
    std::thread err_thread_;
};

// Splits $QUORIN_LAUNCHER into words (empty when running natively).
std::vector<std::string> launcher_words();

// Counts the occurrences of `needle` in `haystack`.
int count_occurrences(const std::string &haystack, const std::string &needle);

// Polls `condition` every 20 ms until it holds or `timeout` passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

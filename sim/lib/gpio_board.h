#pragma once
// GPIO board stand-in: lays out a sysfs GPIO tree under a root directory,
// plays the kernel's export, records every write to a line's files with its
// time, and lets tests (or a device model) drive input lines.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct GpioWrite {
    int64_t at_ms;      // milliseconds since the board started (steady clock)
    int pin;
    std::string file;   // "value", "direction" or "active_low"
    std::string text;   // what the file held after the write
};

// Creates <root>/sys/class/gpio with export/unexport and, for each line,
// gpio<N>/{direction,value,active_low} ("in", "0", "0"): the lines that the
// board's own start-up exports before any daemon runs.
int gpio_board_layout(const std::string &root, const std::vector<int> &lines);

// Creates one line's directory as the kernel does on export.
int gpio_board_add_line(const std::string &root, int pin);

class GpioBoard {
public:
    using WriteHook = std::function<void(const GpioWrite &)>;

    explicit GpioBoard(std::string root);
    ~GpioBoard();
    GpioBoard(const GpioBoard &) = delete;
    GpioBoard &operator=(const GpioBoard &) = delete;

    // Starts watching; lines already laid out are watched too. 0 or 1.
    int start();
    void stop();

    // Sets an input line's level the way a device would: atomically, and
    // without it counting as a write by a daemon.
    void set_input(int pin, int level);
    // Replaces the line's value file by something a daemon cannot open for
    // writing (a directory), or restores it: simulates a failing line.
    void break_line(int pin, bool broken);

    std::vector<GpioWrite> writes() const;
    std::vector<GpioWrite> writes(int pin, const std::string &file = "value") const;
    void clear_writes();
    int64_t now_ms() const;

    // Called on the watcher thread after each recorded write.
    void on_write(WriteHook hook);

    const std::string &root() const { return root_; }

private:
    void run();
    void watch_line(int pin);
    void handle_export();

    std::string root_;
    std::string gpio_dir_;
    std::chrono::steady_clock::time_point started_;
    int inotify_fd_ = -1;
    int wake_fd_ = -1;
    std::thread thread_;
    std::atomic<bool> running_{false};
    mutable std::mutex mutex_;
    std::vector<GpioWrite> writes_;
    std::vector<std::pair<int, int>> watches_;  // watch descriptor, pin (-1: the gpio dir)
    std::vector<WriteHook> hooks_;
};

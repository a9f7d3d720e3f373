/*
 * Imitates the kernel's sysfs GPIO tree with ordinary files and one inotify thread. A write to the
 * export file creates a line's directory and a watch on it; a write to a file of a watched line
 * becomes a timed record, which is stored and then handed to the hooks. The mutex guards the
 * watches, records and hooks, but is released before hooks run, so a hook may call back into the
 * board. The board's own level changes arrive by rename from a dot-file, which keeps them out of
 * the records.
 */
#include "gpio_board.h"

#include "fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Creates each prefix in turn: "/a/b" gives "/a", then "/a/b". Searching from pos + 1 steps over
// the leading slash, and a directory that already exists is no error.
int make_dirs(const std::string &path)
{
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return 1;
    }
    return 0;
}

int write_text(const std::string &path, const std::string &text)
{
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid())
        return 1;
    return write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
}

// Returns at most 64 bytes. A file that cannot be read looks the same as an empty one.
std::string read_text(const std::string &path)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return std::string();
    char buf[64];
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string gpio_dir_of(const std::string &root) { return root + "/sys/class/gpio"; }

std::string line_dir(const std::string &root, int pin)
{
    return gpio_dir_of(root) + "/gpio" + std::to_string(pin);
}

} // namespace

int gpio_board_add_line(const std::string &root, int pin)
{
    const std::string dir = line_dir(root, pin);
    if (make_dirs(dir) != 0)
        return 1;
    struct stat info;
    // An existing value file means the line is already laid out, so a repeated export keeps its
    // level and direction.
    if (stat((dir + "/value").c_str(), &info) == 0)
        return 0;
    // The plain | does not short-circuit, so all three files are attempted even when one fails.
    return write_text(dir + "/direction", "in") | write_text(dir + "/active_low", "0") |
           write_text(dir + "/value", "0");
}

int gpio_board_layout(const std::string &root, const std::vector<int> &lines)
{
    const std::string dir = gpio_dir_of(root);
    if (make_dirs(dir) != 0)
        return 1;
    int rc = 0;
    struct stat info;
    for (const char *control : {"/export", "/unexport"}) {
        if (stat((dir + control).c_str(), &info) != 0)
            rc |= write_text(dir + control, "");
    }
    for (int pin : lines)
        rc |= gpio_board_add_line(root, pin);
    return rc;
}

GpioBoard::GpioBoard(std::string root)
    : root_(std::move(root)), gpio_dir_(gpio_dir_of(root_)), started_(std::chrono::steady_clock::now())
{
}

GpioBoard::~GpioBoard() { stop(); }

int64_t GpioBoard::now_ms() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
}

int GpioBoard::start()
{
    if (gpio_board_layout(root_, {}) != 0)
        return 1;
    inotify_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // On an early return the descriptors stay in their members, and stop() closes them.
    if (inotify_fd_ < 0 || wake_fd_ < 0)
        return 1;
    // The parent is watched before the existing lines are scanned, so a line created in between is
    // not missed. If both paths find it, watch_line() keeps one entry.
    const int wd = inotify_add_watch(inotify_fd_, gpio_dir_.c_str(), IN_CLOSE_WRITE | IN_CREATE);
    if (wd < 0)
        return 1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        watches_.emplace_back(wd, -1);
    }
    for (int pin = 0; pin < 512; ++pin) {
        struct stat info;
        if (stat(line_dir(root_, pin).c_str(), &info) == 0)
            watch_line(pin);
    }
    // Set before the thread exists, because run() leaves its loop as soon as this is false.
    running_ = true;
    thread_ = std::thread(&GpioBoard::run, this);
    return 0;
}

void GpioBoard::stop()
{
    // The exchange lets one call do the join, so stopping again, as the destructor does, is
    // harmless. The eventfd write is needed because the thread polls without a timeout. Do not
    // call this from a hook: the watcher thread would be joining itself.
    if (running_.exchange(false)) {
        const uint64_t one = 1;
        ssize_t ignored = write(wake_fd_, &one, sizeof one);
        (void)ignored;
        thread_.join();
    }
    // Closed after the join, when the thread no longer polls them.
    if (inotify_fd_ >= 0)
        close(inotify_fd_);
    if (wake_fd_ >= 0)
        close(wake_fd_);
    inotify_fd_ = wake_fd_ = -1;
}

void GpioBoard::watch_line(int pin)
{
    // IN_OPEN between two writes keeps the kernel from merging them into one event.
    const int wd = inotify_add_watch(inotify_fd_, line_dir(root_, pin).c_str(), IN_CLOSE_WRITE | IN_OPEN);
    if (wd < 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    // inotify returns the same descriptor for a directory that is already watched, so a match
    // means the line is known.
    for (auto &watch : watches_) {
        if (watch.first == wd)
            return;
    }
    watches_.emplace_back(wd, pin);
}

void GpioBoard::handle_export()
{
    const std::string path = gpio_dir_ + "/export";
    const std::string text = read_text(path);
    // Emptying the file below raises another close event for it; the call that follows finds no
    // text and ends here.
    if (text.empty())
        return;
    write_text(path, "");
    const int pin = std::atoi(text.c_str());
    if (gpio_board_add_line(root_, pin) == 0)
        watch_line(pin);
}

void GpioBoard::run()
{
    alignas(struct inotify_event) char buf[4096];
    while (running_) {
        struct pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        // Any event on the eventfd means stop.
        if (fds[1].revents != 0)
            break;
        const ssize_t n = read(inotify_fd_, buf, sizeof buf);
        if (n <= 0)
            continue;
        for (ssize_t off = 0; off < n;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buf + off);
            // Events vary in size: a fixed header, then `len` bytes of padded name.
            off += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            if (event->len == 0)
                continue;
            const std::string name = event->name;
            // -2 stands for a descriptor not in the list, -1 for the gpio directory itself, and
            // other values are line numbers.
            int pin = -2;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const auto &watch : watches_) {
                    if (watch.first == event->wd)
                        pin = watch.second;
                }
            }
            if (pin == -1) {
                // Besides exports through the control file, a line directory created by other
                // means is picked up here: "gpio17" gives pin 17.
                if (name == "export" && (event->mask & IN_CLOSE_WRITE))
                    handle_export();
                else if ((event->mask & IN_CREATE) && (event->mask & IN_ISDIR) && name.rfind("gpio", 0) == 0)
                    watch_line(std::atoi(name.c_str() + 4));
                continue;
            }
            // Dot-files are the board's own atomic input updates.
            if (pin < 0 || !(event->mask & IN_CLOSE_WRITE) || name[0] == '.')
                continue;
            // The event carries no content, so the text is read back from the file.
            GpioWrite record{now_ms(), pin, name, read_text(line_dir(root_, pin) + "/" + name)};
            std::vector<WriteHook> hooks;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                writes_.push_back(record);
                // Copied under the lock and called after it, so a hook can use writes() or
                // on_write() without deadlock. A hook added meanwhile first sees the next record.
                hooks = hooks_;
            }
            for (auto &hook : hooks)
                hook(record);
        }
    }
}

// The rename gives readers either the old level or the new one, never an empty file. It raises no
// close event under the name "value", so nothing is recorded.
void GpioBoard::set_input(int pin, int level)
{
    const std::string dir = line_dir(root_, pin);
    const std::string temp = dir + "/.value.tmp";
    write_text(temp, level != 0 ? "1\n" : "0\n");
    rename(temp.c_str(), (dir + "/value").c_str());
}

void GpioBoard::break_line(int pin, bool broken)
{
    const std::string value = line_dir(root_, pin) + "/value";
    if (broken) {
        unlink(value.c_str());
        mkdir(value.c_str(), 0755);
    } else {
        // Restored through a dot-file so that it is not recorded as a daemon's write.
        rmdir(value.c_str());
        // The line comes back at level 0, whatever it held before it was broken.
        const std::string temp = line_dir(root_, pin) + "/.value.tmp";
        write_text(temp, "0");
        rename(temp.c_str(), value.c_str());
    }
}

// Returns a copy, so the caller can walk it while the watcher thread goes on adding records.
std::vector<GpioWrite> GpioBoard::writes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

std::vector<GpioWrite> GpioBoard::writes(int pin, const std::string &file) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<GpioWrite> out;
    for (const auto &w : writes_) {
        if (w.pin == pin && w.file == file)
            out.push_back(w);
    }
    return out;
}

void GpioBoard::clear_writes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.clear();
}

// Hooks stay for the life of the board, so whatever one captures must remain valid that long.
void GpioBoard::on_write(WriteHook hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_.push_back(std::move(hook));
}

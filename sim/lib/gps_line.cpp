/*
 * Plays a serial port with a pseudo-terminal whose slave is published under a symbolic link. Bytes
 * go in at the master, and the count still unread on the slave shows how far the reader has got.
 * Opening must succeed before writing or waiting; closing also tidies up a half-finished open,
 * because it skips descriptors that are still -1 and an empty link.
 */
#include "gps_line.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

int gps_line_open(GpsLine &line, const std::string &link)
{
    line.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line.master < 0 || grantpt(line.master) != 0 || unlockpt(line.master) != 0) {
        std::fprintf(stderr, "gps line: cannot open a pty: %s\n", std::strerror(errno));
        gps_line_close(line);
        return 1;
    }
    char name[128];
    if (ptsname_r(line.master, name, sizeof name) != 0) {
        std::fprintf(stderr, "gps line: no slave name: %s\n", std::strerror(errno));
        gps_line_close(line);
        return 1;
    }
    line.slave_name = name;
    line.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios tio;
    if (line.slave < 0 || tcgetattr(line.slave, &tio) != 0) {
        std::fprintf(stderr, "gps line: cannot open %s: %s\n", name, std::strerror(errno));
        gps_line_close(line);
        return 1;
    }
    // Raw mode is set before the link appears, so a program that finds the port does not meet echo
    // or line editing.
    cfmakeraw(&tio);
    tcsetattr(line.slave, TCSANOW, &tio);
    // symlink() cannot replace an existing name, so the link is made beside it and renamed over
    // it. The unlink clears a leftover from an earlier run.
    const std::string temp = link + ".new";
    unlink(temp.c_str());
    if (symlink(name, temp.c_str()) != 0 || rename(temp.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "gps line: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
        unlink(temp.c_str());
        gps_line_close(line);
        return 1;
    }
    // Recorded after the rename, so closing after a failed open does not touch a link that was
    // there before.
    line.link = link;
    return 0;
}

// A write may take part of the data, so the loop moves on by what was accepted. An interrupted
// write is retried unless `stop` is set.
int gps_line_write(GpsLine &line, const char *data, size_t size, const std::atomic<bool> *stop)
{
    while (size > 0) {
        const ssize_t n = write(line.master, data, size);
        if (n < 0 && errno == EINTR && (stop == nullptr || !stop->load()))
            continue;
        if (n <= 0)
            return 1;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int gps_line_pending(const GpsLine &line)
{
    int pending = 0;
    // A failed query counts as nothing pending, so a waiting caller sees the line as drained.
    if (ioctl(line.slave, FIONREAD, &pending) != 0)
        return 0;
    return pending;
}

bool gps_line_wait_drained(const GpsLine &line, int timeout_ms, const std::atomic<bool> *stop)
{
    // The pty hands written bytes to the reading side a moment later; give
    // them that moment so "nothing pending" is not read before they arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Pending bytes are checked first, so a drained line gives true even when `stop` is set. With
    // a timeout of 0, bytes still pending here give false at once.
    while (gps_line_pending(line) > 0) {
        if ((stop != nullptr && stop->load()) || (timeout_ms >= 0 && std::chrono::steady_clock::now() >= until))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void gps_line_close(GpsLine &line)
{
    if (!line.link.empty()) {
        char target[256];
        const ssize_t n = readlink(line.link.c_str(), target, sizeof target - 1);
        // If another line has taken over the link, say it now leads to /dev/pts/7 and this slave
        // is /dev/pts/4, it stays. readlink() adds no terminator, hence the explicit length.
        if (n > 0 && line.slave_name == std::string(target, static_cast<size_t>(n)))
            unlink(line.link.c_str());
        line.link.clear();
    }
    if (line.slave >= 0)
        close(line.slave);
    if (line.master >= 0)
        close(line.master);
    line.slave = line.master = -1;
}

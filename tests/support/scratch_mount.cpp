#include "scratch_mount.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string failed(const char *what, const std::string &dir)
{
    return std::string(what) + " " + dir + ": " + std::strerror(errno) + " (mounting needs root)";
}

} // namespace

ScratchMount::~ScratchMount()
{
    // Newest first: a binding may sit on a directory of an earlier mount.
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
        umount2(it->c_str(), MNT_DETACH);
}

std::string ScratchMount::tmpfs(const std::string &dir, unsigned kib)
{
    mkdir(dir.c_str(), 0755);
    const std::string options = "size=" + std::to_string(kib) + "k";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return failed("cannot mount a tmpfs on", dir);
    mounted_.push_back(dir);
    return "";
}

std::string ScratchMount::bind_read_only(const std::string &dir)
{
    mkdir(dir.c_str(), 0755);
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return failed("cannot bind", dir);
    mounted_.push_back(dir);
    if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return failed("cannot make read-only", dir);
    return "";
}

std::string ScratchMount::make_writable(const std::string &dir)
{
    if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) != 0)
        return failed("cannot make writable", dir);
    return "";
}

long long fill_up(const std::string &path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    static char block[4096];
    long long total = 0;
    for (size_t size = sizeof block; size > 0;) {
        const ssize_t put = write(fd, block, size);
        if (put > 0)
            total += put;
        else if (errno == ENOSPC)
            size /= 2;  // the last few bytes in smaller pieces
        else if (errno != EINTR)
            break;
    }
    close(fd);
    return total;
}

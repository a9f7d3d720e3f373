#include "power_off.h"

#include <sstream>

namespace {

struct Mount {
    std::string point;
    std::string type;
};

// Whether `point` is `path` or one of its parent directories.
bool holds(const std::string &point, const std::string &path)
{
    if (point == "/")
        return !path.empty() && path[0] == '/';
    return path.compare(0, point.size(), point) == 0 && (path.size() == point.size() || path[point.size()] == '/');
}

// The mount a later line mounted over an earlier one wins, as in the kernel.
bool find_mount(const std::string &mounts, const std::string &path, Mount &found)
{
    std::istringstream lines(mounts);
    std::string line;
    bool any = false;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string device;
        Mount m;
        if (!(words >> device >> m.point >> m.type))
            continue;
        if (holds(m.point, path) && (!any || m.point.size() >= found.point.size())) {
            found = m;
            any = true;
        }
    }
    return any;
}

} // namespace

PowerOffVerdict power_off_verdict(const std::string &mounts, const std::string &path)
{
    PowerOffVerdict verdict;
    Mount mount;
    if (!find_mount(mounts, path, mount))
        return verdict;
    if (mount.type == "overlay" || mount.type == "overlayfs") {
        Mount upper;
        if (!find_mount(mounts, "/overlay", upper) || upper.point != "/overlay")
            return verdict;
        mount = upper;
    }
    verdict.fs_type = mount.type;
    verdict.mount_point = mount.point;
    if (mount.type == "tmpfs" || mount.type == "ramfs")
        verdict.kind = PowerOff::lost;
    else if (mount.type == "jffs2")
        verdict.kind = PowerOff::unusable;
    else
        verdict.kind = PowerOff::kept;
    return verdict;
}

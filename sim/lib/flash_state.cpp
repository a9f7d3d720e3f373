#include "flash_state.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool ends_with(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> regular_files(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (const dirent *e = d != nullptr ? readdir(d) : nullptr) {
        struct stat info;
        const std::string name = e->d_name;
        if (name[0] != '.' && stat((dir + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
            names.push_back(name);
    }
    if (d != nullptr)
        closedir(d);
    return names;
}

int copy_file(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in.good() && !in.eof())
        return 1;
    const std::string temp = to + ".restoring";
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content.str();
    out.close();
    if (!out.good())
        return 1;
    return std::rename(temp.c_str(), to.c_str()) == 0 ? 0 : 1;
}

} // namespace

int read_flash_counters(const std::string &path, FlashCounters &counters)
{
    std::memset(&counters, 0, sizeof counters);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    const ssize_t got = pread(fd, &counters, sizeof counters, 0);
    close(fd);
    if (got != static_cast<ssize_t>(sizeof counters)) {
        std::memset(&counters, 0, sizeof counters);
        return 1;
    }
    return 0;
}

int flash_power_cut(const std::string &flash_dir, const std::string &shadow_dir)
{
    int result = 0;
    for (const std::string &name : regular_files(flash_dir)) {
        if (ends_with(name, "-shm"))
            continue;
        const std::string copy = shadow_dir + "/" + name;
        if (access(copy.c_str(), F_OK) != 0 && unlink((flash_dir + "/" + name).c_str()) != 0)
            result = 1;
    }
    for (const std::string &name : regular_files(shadow_dir))
        if (copy_file(shadow_dir + "/" + name, flash_dir + "/" + name) != 0)
            result = 1;
    return result;
}

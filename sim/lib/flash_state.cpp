/*
 * Rebuilds a flash directory from its shadow copies to imitate a power cut, and reads the write
 * counters. The plain cut deletes live files that have no shadow copy and copies the rest back.
 * The torn cut first edits the shadow directory, dropping some new names and merging some unsynced
 * pages out of the live files, and then runs the plain cut on the result. It uses up the shadow's
 * dot-file logs on the way, so it needs the live files as the killed programs left them.
 */
#include "flash_state.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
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

// Names are gathered before the caller unlinks or renames anything, so the directory does not
// change while it is being read. Skipping dot-files keeps the shadow's own logs out of the flash.
// A directory that cannot be opened gives an empty list.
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

// Writes beside the target and renames over it, so a failed write leaves the old target whole. A
// source that cannot be opened is neither good nor at its end, and returns 1.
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
    // A short read is treated like a missing file: the partly filled counters are cleared again.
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
        // A failure is remembered but the loop goes on, so one stubborn file does not keep the
        // others from being restored.
        if (access(copy.c_str(), F_OK) != 0 && unlink((flash_dir + "/" + name).c_str()) != 0)
            result = 1;
    }
    for (const std::string &name : regular_files(shadow_dir))
        if (copy_file(shadow_dir + "/" + name, flash_dir + "/" + name) != 0)
            result = 1;
    return result;
}

namespace {

std::string read_whole(const std::string &path, bool &ok)
{
    std::ifstream in(path, std::ios::binary);
    ok = in.good();
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool write_whole(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    return out.good();
}

} // namespace

int flash_power_cut_torn(const std::string &flash_dir, const std::string &shadow_dir, uint32_t seed, size_t page_size,
                         FlashTear *torn)
{
    std::mt19937 random(seed);
    FlashTear counted;
    bool ok = false;
    // Entries never synced: the file may vanish whatever its own syncs.
    std::istringstream created(read_whole(shadow_dir + "/.created", ok));
    std::set<std::string> dropped;
    for (std::string name; std::getline(created, name);) {
        // The draw comes last, so skipped names use up no random number. A name listed twice gets
        // a second draw if the first one spared it.
        if (name.empty() || ends_with(name, "-shm") || dropped.count(name) != 0 || random() % 2 == 0)
            continue;
        dropped.insert(name);
        // The shadow copy, its log and the live file go together; a shadow copy left behind would
        // bring the name back in the final cut.
        unlink((shadow_dir + "/" + name).c_str());
        unlink((shadow_dir + "/." + name + ".unsynced").c_str());
        unlink((flash_dir + "/" + name).c_str());
        ++counted.names_dropped;
    }
    unlink((shadow_dir + "/.created").c_str());
    // Pages written since the last sync: each reached the flash or not.
    for (const std::string &name : regular_files(shadow_dir)) {
        const std::string log_path = shadow_dir + "/." + name + ".unsynced";
        const std::string log = read_whole(log_path, ok);
        if (!ok)
            continue;
        const std::string live = read_whole(flash_dir + "/" + name, ok);
        if (!ok)
            continue;
        // A set, so a page written several times gets one draw, and pages are taken in ascending
        // order.
        std::set<uint64_t> pages;
        // Each record is 16 bytes, an offset and a length; an incomplete record at the end is
        // ignored.
        for (size_t at = 0; at + 16 <= log.size(); at += 16) {
            int64_t range[2];
            std::memcpy(range, log.data() + at, sizeof range);
            if (range[0] < 0 || range[1] <= 0)
                continue;
            // With 512-byte pages, a write of 20 bytes at offset 500 ends at 520 and so touches
            // pages 0 and 1.
            for (uint64_t page = static_cast<uint64_t>(range[0]) / page_size;
                 page * page_size < static_cast<uint64_t>(range[0] + range[1]); ++page)
                pages.insert(page);
        }
        std::string content = read_whole(shadow_dir + "/" + name, ok);
        for (const uint64_t page : pages) {
            const size_t from = static_cast<size_t>(page * page_size);
            // A page past the end of the live file has no bytes to keep and counts as lost without
            // a draw.
            if (from >= live.size() || random() % 2 == 0) {
                ++counted.pages_lost;
                continue;
            }
            // The last page may be short: in a live file of 1300 bytes, page 2 starts at 1024 and
            // gives 276. If the synced copy held 512 bytes and page 1 was lost, bytes 512 to 1023
            // become zeros.
            const size_t length = std::min(page_size, live.size() - from);
            if (content.size() < from + length)
                content.resize(from + length, '\0');
            content.replace(from, length, live, from, length);
            ++counted.pages_kept;
        }
        // The mixture goes into the shadow copy, from where the final cut carries it to the flash.
        write_whole(shadow_dir + "/" + name, content);
        unlink(log_path.c_str());
    }
    if (torn != nullptr)
        *torn = counted;
    return flash_power_cut(flash_dir, shadow_dir);
}

#include "config.h"

#include "console.h"
#include "fd.h"
#include "paths.h"
#include "uci.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Found { kValue, kMissing, kLookupError, kNoMemory };

enum class Written { kDone, kNoMemory, kLoad, kSet, kSave, kCommit };

std::string package_file(const std::string &package)
{
    return fixed_path(("/etc/config/" + package).c_str());
}

Found lookup_value(const char *text, std::string &value)
{
    UciPath path;
    UciPackage pkg;
    if (uci_split_path(text, path) != 0 || uci_read_package(package_file(path.package), pkg) != 0)
        return Found::kLookupError;
    if (path.option.empty())
        return Found::kMissing;
    UciSection *sec = uci_find_section(pkg, path.section);
    UciOption *opt = sec ? uci_find_option(*sec, path.option) : nullptr;
    if (opt == nullptr || opt->values.empty() || (!opt->is_list && opt->values[0].empty()))
        return Found::kMissing;
    value = opt->values[0];
    return Found::kValue;
}

Found lookup_guarded(const char *text, std::string &value)
{
    // The model lives on the heap; running out of memory on the board must
    // cost one option, not the daemon.
    try {
        return lookup_value(text, value);
    } catch (const std::bad_alloc &) {
        return Found::kNoMemory;
    }
}

// Writers serialise on a lock file per package under /var/lock: that is RAM
// on the board (no flash wear, gone after a reboot), and outside /etc/config,
// where the board's tools would take any new file for a package. Readers take
// no lock: they see either the old or the new file, never a part of one,
// because the file is only ever replaced by a rename.
int lock_package(const std::string &package, UniqueFd &lock)
{
    const std::string dir = fixed_path("/var/lock");
    const std::string file = dir + "/quorin-config." + package + ".lock";
    lock.reset(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock.valid() && errno == ENOENT) {
        // A fresh root (tests, a board without /var/lock yet) lacks the directory.
        mkdir(fixed_path("/var").c_str(), 0755);
        mkdir(dir.c_str(), 0755);
        lock.reset(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    }
    if (!lock.valid())
        return 1;
    while (flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return 1;
    }
    return 0;
}

using Edit = void (*)(UciSection &, const std::string &, const std::string &);

// The file is read again under the lock, so a change that another process
// committed a moment ago is kept rather than overwritten with an old copy.
Written edit_package(const char *package, const char *section, const char *option, const char *value, Edit edit)
{
    if (package == nullptr || !uci_type_ok(package))
        return Written::kLoad;
    const std::string file = package_file(package);
    struct stat st;
    // Checked before locking so that a mistyped package leaves no lock file.
    if (stat(file.c_str(), &st) != 0)
        return Written::kLoad;
    UniqueFd lock;
    UciPackage pkg;
    if (lock_package(package, lock) != 0 || uci_read_package(file, pkg) != 0)
        return Written::kLoad;
    if (section == nullptr || option == nullptr || value == nullptr || !uci_name_ok(option))
        return Written::kSet;
    UciSection *sec = uci_find_section(pkg, section);
    if (sec == nullptr)
        return Written::kSet;
    edit(*sec, option, value);
    std::string tmp;
    if (uci_save_temp(file, pkg, tmp) != 0)
        return Written::kSave;
    if (uci_commit_temp(tmp, file) != 0)
        return Written::kCommit;
    return Written::kDone;
}

// Everything the edit took (lock, model) is released before the outcome is
// printed, so a message never shows while the lock is still held.
int report(Written outcome)
{
    switch (outcome) {
    case Written::kDone:
        return 0;
    case Written::kNoMemory:
        con_printf("QUORIN_ERROR : Cannot Allocate\n\r");
        break;
    case Written::kLoad:
        con_printf("QUORIN_ERROR : Cannot Load Configuration\n\r");
        break;
    case Written::kSet:
        con_printf("QUORIN_ERROR : Cannot Set Value\n\r");
        break;
    case Written::kSave:
        con_printf("QUORIN_ERROR : Cannot Save value\n\r");
        break;
    case Written::kCommit:
        con_printf("QUORIN_ERROR : Cannot Commit in config file\n\r");
        break;
    }
    return 1;
}

int write_option(const char *package, const char *section, const char *option, const char *value, Edit edit)
{
    Written outcome;
    try {
        outcome = edit_package(package, section, option, value, edit);
    } catch (const std::bad_alloc &) {
        outcome = Written::kNoMemory;
    }
    return report(outcome);
}

} // namespace

void config_get(const char *path, char *buffer, size_t capacity)
{
    const char *shown = path != nullptr ? path : "(null)";
    std::string value;
    switch (lookup_guarded(path, value)) {
    case Found::kNoMemory:
        con_printf("QUORIN_ERROR : UCI Allocation Failed\n\r");
        return;
    case Found::kLookupError:
        con_printf("QUORIN_ERROR : Cannot Lookup for %s\n\r", shown);
        return;
    case Found::kMissing:
        return;
    case Found::kValue:
        break;
    }
    // A cut value would be a different setting (a truncated broker address
    // or topic); the caller's "missing" path is the safer one.
    if (buffer == nullptr || value.size() >= capacity) {
        con_printf("QUORIN_ERROR : Value too long for %s\n\r", shown);
        return;
    }
    std::memcpy(buffer, value.data(), value.size());
    buffer[value.size()] = '\0';
}

int config_set(const char *package, const char *section, const char *option, const char *value)
{
    return write_option(package, section, option, value, uci_put_option);
}

int config_add_list(const char *package, const char *section, const char *option, const char *value)
{
    return write_option(package, section, option, value, uci_append_item);
}

// Flash that loses power, for a program that does not know it is watched.
// Preloaded (LD_PRELOAD) into a daemon, it follows every file the program
// opens directly in one directory (the "flash"): after each fsync or
// fdatasync of such a file it copies the file's whole content into a shadow
// directory, so that the shadow always holds what a power cut would leave.
// Unlinks and renames in the directory are applied to the shadow at once.
// The shared-memory index of a WAL database ("-shm") is mapped, not written,
// and is not shadowed: SQLite rebuilds it from the log after a crash.
// flash_state.h restores the shadow after the programs have been killed.
//
// What a cut may keep beyond the last sync is noted too, for a torn cut: for
// each file, the ranges written since its last sync (".<name>.unsynced" in
// the shadow: pairs of 64-bit offset and length), and the names the program
// created in the directory since it last synced the directory itself
// (".created": one name a line), whose entries a cut may drop.
//
// It also counts, per kind of file (database, WAL, shared-memory index,
// other), the bytes written with write/pwrite and the syncs, in a file of
// counters that any process can read while the program runs.
//
// Environment:
//   QUORIN_FLASH_DIR     the directory whose files are followed (absolute)
//   QUORIN_FLASH_SHADOW  where the synced copies are kept; none: no copies
//   QUORIN_FLASH_COUNTS  file of counters (FlashCounters of flash_state.h,
//                        created when absent); none: nothing is counted
//   QUORIN_FLASH_SYNC_MS milliseconds each sync of a followed file takes
//                        before it starts (slow flash); none: no delay

// The library defines both the plain and the 64-bit-offset entry points
// (open and open64, pwrite and pwrite64), so the build's 64-bit file offsets
// must not rename the plain ones onto the others.
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

enum Kind { none = 0, database, wal, shm, other, kinds };

// Same layout as FlashCounters in sim/lib/flash_state.h.
struct Counters {
    uint64_t bytes[kinds];
    uint64_t writes[kinds];
    uint64_t syncs[kinds];
};

constexpr int max_fds = 1024;
constexpr size_t max_path = 512;

struct Tracked {
    Kind kind;
    bool directory;  // the flash directory itself, opened to sync it
    char name[256];  // file name inside the flash directory
};

Tracked tracked[max_fds];
std::mutex table_lock;

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using close_fn = int (*)(int);
using write_fn = ssize_t (*)(int, const void *, size_t);
using pwrite_fn = ssize_t (*)(int, const void *, size_t, off_t);
using pwrite64_fn = ssize_t (*)(int, const void *, size_t, off64_t);
using writev_fn = ssize_t (*)(int, const struct iovec *, int);
using sync_fn = int (*)(int);
using rename_fn = int (*)(const char *, const char *);
using unlink_fn = int (*)(const char *);
using unlinkat_fn = int (*)(int, const char *, int);
using dup_fn = int (*)(int);
using dup2_fn = int (*)(int, int);
using dup3_fn = int (*)(int, int, int);

template <typename F>
F real(F &slot, const char *name)
{
    if (slot == nullptr)
        slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    return slot;
}

open_fn real_open, real_open64;
openat_fn real_openat, real_openat64;
close_fn real_close;
write_fn real_write;
pwrite_fn real_pwrite;
pwrite64_fn real_pwrite64;
writev_fn real_writev;
sync_fn real_fsync, real_fdatasync;
rename_fn real_rename;
unlink_fn real_unlink;
unlinkat_fn real_unlinkat;
dup_fn real_dup;
dup2_fn real_dup2;
dup3_fn real_dup3;

const char *flash_dir() { return std::getenv("QUORIN_FLASH_DIR"); }
const char *shadow_dir() { return std::getenv("QUORIN_FLASH_SHADOW"); }

// The name inside the flash directory when `path` lies directly in it.
const char *flash_name(const char *path)
{
    const char *dir = flash_dir();
    if (dir == nullptr || path == nullptr || dir[0] == '\0')
        return nullptr;
    const size_t len = std::strlen(dir);
    if (std::strncmp(path, dir, len) != 0 || path[len] != '/')
        return nullptr;
    const char *name = path + len + 1;
    return name[0] != '\0' && std::strchr(name, '/') == nullptr ? name : nullptr;
}

bool ends_with(const char *text, const char *suffix)
{
    const size_t t = std::strlen(text), s = std::strlen(suffix);
    return t >= s && std::strcmp(text + t - s, suffix) == 0;
}

Kind kind_of(const char *name)
{
    if (ends_with(name, "-wal"))
        return wal;
    if (ends_with(name, "-shm"))
        return shm;
    if (ends_with(name, "-journal"))
        return other;
    return database;
}

Counters *counters()
{
    static std::atomic<Counters *> mapped{nullptr};
    static std::once_flag once;
    std::call_once(once, [] {
        const char *path = std::getenv("QUORIN_FLASH_COUNTS");
        if (path == nullptr || real(real_open, "open") == nullptr)
            return;
        const int fd = real_open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
        if (ftruncate(fd, sizeof(Counters)) == 0) {
            void *at = mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (at != MAP_FAILED)
                mapped.store(static_cast<Counters *>(at));
        }
        real(real_close, "close")(fd);
    });
    return mapped.load();
}

Kind kind_of_fd(int fd)
{
    if (fd < 0 || fd >= max_fds)
        return none;
    std::lock_guard<std::mutex> hold(table_lock);
    return tracked[fd].kind;
}

void count_write(int fd, ssize_t written)
{
    if (written <= 0)
        return;
    const Kind kind = kind_of_fd(fd);
    Counters *c = kind != none ? counters() : nullptr;
    if (c == nullptr)
        return;
    __atomic_add_fetch(&c->bytes[kind], static_cast<uint64_t>(written), __ATOMIC_RELAXED);
    __atomic_add_fetch(&c->writes[kind], 1, __ATOMIC_RELAXED);
}

bool is_flash_dir(const char *path)
{
    const char *dir = flash_dir();
    if (dir == nullptr || path == nullptr || dir[0] == '\0')
        return false;
    const size_t len = std::strlen(dir);
    return std::strncmp(path, dir, len) == 0 && (path[len] == '\0' || std::strcmp(path + len, "/") == 0);
}

void track(int fd, const char *path)
{
    if (fd < 0 || fd >= max_fds)
        return;
    const char *name = flash_name(path);
    struct stat info;
    const bool regular = name != nullptr && fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    std::lock_guard<std::mutex> hold(table_lock);
    tracked[fd].kind = regular ? kind_of(name) : none;
    tracked[fd].directory = !regular && is_flash_dir(path);
    if (regular)
        std::snprintf(tracked[fd].name, sizeof tracked[fd].name, "%s", name);
}

// Shadow copies are replaced under one lock shared by every process, so that
// a later sync's copy never loses to an earlier one's.
struct ShadowLock {
    int fd = -1;
    ShadowLock()
    {
        char path[max_path];
        std::snprintf(path, sizeof path, "%s/.lock", shadow_dir());
        fd = real(real_open, "open")(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            flock(fd, LOCK_EX);
    }
    ~ShadowLock()
    {
        if (fd >= 0)
            real(real_close, "close")(fd);
    }
};

void append_to(const char *path, const void *data, size_t size)
{
    const int fd = real(real_open, "open")(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t ignored = real(real_write, "write")(fd, data, size);
    (void)ignored;
    real(real_close, "close")(fd);
}

void unsynced_path(char *out, size_t size, const char *name)
{
    std::snprintf(out, size, "%s/.%s.unsynced", shadow_dir(), name);
}

// Notes a range written to a followed file since its last sync.
void note_unsynced(int fd, int64_t at, ssize_t written)
{
    if (written <= 0 || at < 0 || shadow_dir() == nullptr || fd < 0 || fd >= max_fds)
        return;
    Tracked copy;
    {
        std::lock_guard<std::mutex> hold(table_lock);
        copy = tracked[fd];
    }
    if (copy.kind == none || copy.kind == shm)
        return;
    char path[max_path];
    unsynced_path(path, sizeof path, copy.name);
    const int64_t range[2] = {at, static_cast<int64_t>(written)};
    append_to(path, range, sizeof range);
}

// A name created in the flash directory, its entry not yet synced.
void note_created(const char *path)
{
    const char *name = flash_name(path);
    if (name == nullptr || shadow_dir() == nullptr)
        return;
    char list[max_path];
    std::snprintf(list, sizeof list, "%s/.created", shadow_dir());
    char line[300];
    const int length = std::snprintf(line, sizeof line, "%s\n", name);
    if (length > 0 && static_cast<size_t>(length) < sizeof line)
        append_to(list, line, static_cast<size_t>(length));
}

// Copies the content of the flash file `name` to the shadow: into a
// temporary file, renamed over the copy, so that a kill part-way leaves the
// previous synced state.
void shadow_copy(const char *name)
{
    char source[max_path], temp[max_path], target[max_path];
    std::snprintf(source, sizeof source, "%s/%s", flash_dir(), name);
    std::snprintf(temp, sizeof temp, "%s/.%s.%d", shadow_dir(), name, static_cast<int>(getpid()));
    std::snprintf(target, sizeof target, "%s/%s", shadow_dir(), name);
    ShadowLock hold;
    // A file of its own: the program's descriptor may be open for writing only.
    const int fd = real(real_open, "open")(source, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const int out = real(real_open, "open")(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        real(real_close, "close")(fd);
        return;
    }
    char buffer[65536];
    off_t at = 0;
    bool ok = true;
    for (;;) {
        const ssize_t got = pread(fd, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = real(real_write, "write")(out, buffer + done, static_cast<size_t>(got - done));
            if (put <= 0) {
                ok = false;
                break;
            }
            done += put;
        }
        if (!ok)
            break;
        at += got;
    }
    real(real_close, "close")(out);
    real(real_close, "close")(fd);
    if (ok) {
        real(real_rename, "rename")(temp, target);
        char unsynced[max_path];
        unsynced_path(unsynced, sizeof unsynced, name);
        real(real_unlink, "unlink")(unsynced);
    } else {
        real(real_unlink, "unlink")(temp);
    }
}

int after_sync(int fd, int result)
{
    if (result != 0 || fd < 0 || fd >= max_fds)
        return result;
    const int saved = errno;
    Tracked copy;
    {
        std::lock_guard<std::mutex> hold(table_lock);
        copy = tracked[fd];
    }
    if (copy.directory && shadow_dir() != nullptr) {
        char list[max_path];
        std::snprintf(list, sizeof list, "%s/.created", shadow_dir());
        ShadowLock hold;
        real(real_unlink, "unlink")(list);
        errno = saved;
        return result;
    }
    if (copy.kind == none)
        return result;
    if (Counters *c = counters())
        __atomic_add_fetch(&c->syncs[copy.kind], 1, __ATOMIC_RELAXED);
    if (copy.kind != shm && shadow_dir() != nullptr)
        shadow_copy(copy.name);
    errno = saved;
    return result;
}

// Flash takes its time over a sync; the writes before it are meanwhile
// neither lost nor safe, which is when a torn cut tears.
void slow_sync(int fd)
{
    const char *text = std::getenv("QUORIN_FLASH_SYNC_MS");
    if (text == nullptr || kind_of_fd(fd) == none)
        return;
    const long ms = std::strtol(text, nullptr, 10);
    if (ms > 0)
        usleep(static_cast<useconds_t>(ms) * 1000);
}

void shadow_path(char *out, size_t size, const char *name)
{
    std::snprintf(out, size, "%s/%s", shadow_dir(), name);
}

mode_t mode_argument(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// A duplicated descriptor names the same file.
int follow_dup(int from, int to)
{
    if (to < 0 || to >= max_fds)
        return to;
    std::lock_guard<std::mutex> hold(table_lock);
    if (from >= 0 && from < max_fds)
        tracked[to] = tracked[from];
    else
        tracked[to] = Tracked{};
    return to;
}

void forget_copy(const char *path)
{
    const char *name = flash_name(path);
    if (name == nullptr || shadow_dir() == nullptr)
        return;
    char copy[max_path];
    shadow_path(copy, sizeof copy, name);
    ShadowLock hold;
    real(real_unlink, "unlink")(copy);
    unsynced_path(copy, sizeof copy, name);
    real(real_unlink, "unlink")(copy);
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    const bool created = (flags & O_CREAT) != 0 && flash_name(path) != nullptr && access(path, F_OK) != 0;
    const int fd = real(real_open, "open")(path, flags, mode);
    track(fd, path);
    if (fd >= 0 && created)
        note_created(path);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    const bool created = (flags & O_CREAT) != 0 && flash_name(path) != nullptr && access(path, F_OK) != 0;
    const int fd = real(real_open64, "open64")(path, flags, mode);
    track(fd, path);
    if (fd >= 0 && created)
        note_created(path);
    return fd;
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    const bool absolute = dirfd == AT_FDCWD || path[0] == '/';
    const bool created = absolute && (flags & O_CREAT) != 0 && flash_name(path) != nullptr && access(path, F_OK) != 0;
    const int fd = real(real_openat, "openat")(dirfd, path, flags, mode);
    if (absolute)
        track(fd, path);
    if (fd >= 0 && created)
        note_created(path);
    return fd;
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    const bool absolute = dirfd == AT_FDCWD || path[0] == '/';
    const bool created = absolute && (flags & O_CREAT) != 0 && flash_name(path) != nullptr && access(path, F_OK) != 0;
    const int fd = real(real_openat64, "openat64")(dirfd, path, flags, mode);
    if (absolute)
        track(fd, path);
    if (fd >= 0 && created)
        note_created(path);
    return fd;
}

int close(int fd)
{
    if (fd >= 0 && fd < max_fds) {
        std::lock_guard<std::mutex> hold(table_lock);
        tracked[fd] = Tracked{};
    }
    return real(real_close, "close")(fd);
}

int dup(int fd) { return follow_dup(fd, real(real_dup, "dup")(fd)); }

int dup2(int fd, int to) { return follow_dup(fd, real(real_dup2, "dup2")(fd, to)); }

int dup3(int fd, int to, int flags) { return follow_dup(fd, real(real_dup3, "dup3")(fd, to, flags)); }

ssize_t write(int fd, const void *data, size_t size)
{
    const int64_t at = kind_of_fd(fd) != none ? static_cast<int64_t>(lseek64(fd, 0, SEEK_CUR)) : -1;
    const ssize_t written = real(real_write, "write")(fd, data, size);
    count_write(fd, written);
    note_unsynced(fd, at, written);
    return written;
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t at)
{
    const ssize_t written = real(real_pwrite, "pwrite")(fd, data, size, at);
    count_write(fd, written);
    note_unsynced(fd, static_cast<int64_t>(at), written);
    return written;
}

ssize_t pwrite64(int fd, const void *data, size_t size, off64_t at)
{
    const ssize_t written = real(real_pwrite64, "pwrite64")(fd, data, size, at);
    count_write(fd, written);
    note_unsynced(fd, static_cast<int64_t>(at), written);
    return written;
}

ssize_t writev(int fd, const struct iovec *parts, int count)
{
    const int64_t at = kind_of_fd(fd) != none ? static_cast<int64_t>(lseek64(fd, 0, SEEK_CUR)) : -1;
    const ssize_t written = real(real_writev, "writev")(fd, parts, count);
    count_write(fd, written);
    note_unsynced(fd, at, written);
    return written;
}

int fsync(int fd)
{
    slow_sync(fd);
    return after_sync(fd, real(real_fsync, "fsync")(fd));
}

int fdatasync(int fd)
{
    slow_sync(fd);
    return after_sync(fd, real(real_fdatasync, "fdatasync")(fd));
}

int unlink(const char *path)
{
    const int result = real(real_unlink, "unlink")(path);
    if (result == 0)
        forget_copy(path);
    return result;
}

int unlinkat(int dirfd, const char *path, int flags)
{
    const int result = real(real_unlinkat, "unlinkat")(dirfd, path, flags);
    if (result == 0 && (dirfd == AT_FDCWD || path[0] == '/'))
        forget_copy(path);
    return result;
}

int rename(const char *from, const char *to)
{
    const int result = real(real_rename, "rename")(from, to);
    const char *from_name = flash_name(from);
    const char *to_name = flash_name(to);
    if (result != 0 || shadow_dir() == nullptr || (from_name == nullptr && to_name == nullptr))
        return result;
    char from_copy[max_path], to_copy[max_path];
    ShadowLock hold;
    if (to_name != nullptr) {
        shadow_path(to_copy, sizeof to_copy, to_name);
        if (from_name != nullptr) {
            shadow_path(from_copy, sizeof from_copy, from_name);
            if (real(real_rename, "rename")(from_copy, to_copy) == 0)
                return result;
        }
        real(real_unlink, "unlink")(to_copy);
    } else {
        shadow_path(from_copy, sizeof from_copy, from_name);
        real(real_unlink, "unlink")(from_copy);
    }
    return result;
}

} // extern "C"
